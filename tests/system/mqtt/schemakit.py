"""A validator of the part of JSON Schema (draft 2020-12) the tests' schemas
use: type, enum, required, properties, unevaluatedProperties (what no
properties of the schema or of its allOf named), additionalProperties, items,
minItems, minLength, pattern, minimum, allOf and local $ref. A keyword it
does not know is an error, so that a schema never checks less than it says.
(No jsonschema package here: Python's standard library only.)"""
import re

KNOWN = {"$schema", "title", "description", "$defs", "type", "enum", "required", "properties",
         "unevaluatedProperties", "additionalProperties", "items", "minItems", "minLength", "pattern",
         "minimum", "allOf", "$ref"}
TYPES = {"object": dict, "array": list, "string": str, "boolean": bool, "null": type(None)}


def _is(value, name):
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, TYPES[name])


class Validator:
    def __init__(self, root):
        self.root = root

    def resolve(self, schema):
        while "$ref" in schema:
            ref = schema["$ref"]
            if not ref.startswith("#/"):
                raise ValueError(f"only local references: {ref}")
            node = self.root
            for part in ref[2:].split("/"):
                node = node[part]
            schema = node
        return schema

    def errors(self, value, schema, where="$"):
        """Every way value breaks schema, as "path: what" lines."""
        schema = self.resolve(schema)
        unknown = set(schema) - KNOWN
        if unknown:
            raise ValueError(f"schema keywords not checked here: {sorted(unknown)}")
        out = []
        if "type" in schema:
            names = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
            if not any(_is(value, n) for n in names):
                return [f"{where}: {value!r} is not {'/'.join(names)}"]
        if "enum" in schema and value not in schema["enum"]:
            out.append(f"{where}: {value!r} not one of {schema['enum']}")
        if isinstance(value, str):
            if len(value) < schema.get("minLength", 0):
                out.append(f"{where}: shorter than {schema['minLength']}")
            if "pattern" in schema and not re.search(schema["pattern"], value):
                out.append(f"{where}: {value!r} does not match {schema['pattern']}")
        if _is(value, "number") and "minimum" in schema and value < schema["minimum"]:
            out.append(f"{where}: {value} below {schema['minimum']}")
        if isinstance(value, list):
            if len(value) < schema.get("minItems", 0):
                out.append(f"{where}: fewer than {schema['minItems']} items")
            if "items" in schema:
                for i, item in enumerate(value):
                    out += self.errors(item, schema["items"], f"{where}[{i}]")
        for sub in schema.get("allOf", []):
            out += self.errors(value, sub, where)
        if isinstance(value, dict):
            for key in schema.get("required", []):
                if key not in value:
                    out.append(f"{where}: {key} missing")
            props = schema.get("properties", {})
            for key, sub in props.items():
                if key in value:
                    out += self.errors(value[key], sub, f"{where}.{key}")
            if schema.get("additionalProperties") is False:
                out += [f"{where}: {k} is not a documented key" for k in value if k not in props]
            if schema.get("unevaluatedProperties") is False:
                named = set(props)
                for sub in schema.get("allOf", []):
                    named |= set(self.resolve(sub).get("properties", {}))
                out += [f"{where}: {k} is not a documented key" for k in value if k not in named]
        return out
