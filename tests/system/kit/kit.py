#!/usr/bin/env python3
"""The integration kit as a host developer meets it.

    kit.py example SCENARIO --example EXE --source DIR --sim SIM --work DIR
        examples/minimal-host against ostrevan-plcsim over a pseudo-terminal,
        on a clean line, with lost, corrupted and slow replies, and with a
        PLC that never answers (kit.py example --list: the scenarios)
    kit.py install --build DIR --source DIR --work DIR
        installs the build tree into WORK/staging, then moves the tree to
        WORK/prefix: what follows proves the package relocatable; and the
        pkg-config file of a lib/x86_64-linux-gnu install finds its files
    kit.py headers --work DIR
        every installed header compiles alone (C++11, 14, 17, -Wall -Wextra
        -Wpedantic -Werror, g++ and clang++), and every function one declares
        links against the installed library and resolves when the program is
        loaded
    kit.py consumer cmake|make --source DIR --sim SIM --work DIR
        builds examples/minimal-host from a copy outside the tree, with
        find_package(Ostrevan) or with make and pkg-config, and runs it
        against the simulator

Each step checks what a host developer would see and stops what it started.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import Context, Failure, Simulator, check, run_scenarios  # noqa: E402


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    check(r.returncode == 0, "$ %s\nexit %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout[-6000:], r.stderr[-6000:]))
    return r


# --- the example against the simulator --------------------------------------

# What the example prints against examples/minimal-host/memory.json.
EXPECTED = ["D100..D101: 1234 5678",
            "M0..M15: 1 0 1 1 0 0 0 1 0 0 0 0 1 1 1 1",
            "one-shot D300..D303: 11 22 33 44",
            "write D200=4660: done"]


def example_memory(source):
    return os.path.join(source, "examples", "minimal-host", "memory.json")


def run_example(exe, sim_exe, memory, work, seed=None, sim_args=(), host_args=(), env=None):
    sim = Simulator(sim_exe, "--memory", memory, *sim_args, seed=seed, work=work)
    try:
        r = subprocess.run([exe, sim.pty] + list(host_args), capture_output=True, text=True,
                           timeout=300, env=env)
    finally:
        rc = sim.stop()
    counters = sim.stderr
    check(rc == 0, "the simulator exited %d: %s" % (rc, counters))
    dump = sim.memory()
    shown = "\n$ %s %s\nexit %d\n--- stdout\n%s--- stderr\n%s--- simulator\n%s" % (
        exe, sim.pty, r.returncode, r.stdout, r.stderr, counters)
    m = re.search(r"exchanges (\d+), time-outs (\d+), last pass (answered|not answered)", r.stdout)
    check(m, "no summary line" + shown)
    faults = {k: int(v) for k, v in re.findall(r"(dropped|corrupted|late) (\d+)", counters)}
    return r, dump, int(m.group(1)), int(m.group(2)), m.group(3) == "answered", faults, shown


def expect_clean_run(exe, sim_exe, memory, work, seed=None, sim_args=(), host_args=(), env=None, timeouts=None,
                     fault=None):
    r, dump, exchanges, seen_timeouts, answered, faults, shown = run_example(exe, sim_exe, memory, work, seed,
                                                                             sim_args, host_args, env)
    check(r.returncode == 0 and answered, "the run did not succeed" + shown)
    check(r.stdout.splitlines()[:4] == EXPECTED, "values read differ from the simulator's" + shown)
    # One write, one one-shot read and a pass over both read blocks at least.
    check(exchanges >= 4, "too few exchanges" + shown)
    check(dump["memory"]["D0"][200] == 4660, "the write did not reach the simulator" + shown)
    check(r.stderr == "", "the host wrote to standard error" + shown)
    if fault:
        check(faults.get(fault, 0) > 0, "no reply was %s: the scenario tests nothing" % fault + shown)
    if timeouts == 0:
        check(seen_timeouts == 0, "time-outs on a clean line" + shown)
    elif timeouts:
        check(seen_timeouts > 0, "the faults caused no time-out" + shown)
    return shown


# The seeds were chosen so that faults hit some tries but never all three
# tries of one request: the run must then end as on a clean line.
CLEAN_RUNS = {
    "clean": dict(timeouts=0),
    "compact": dict(host_args=["--compact"], timeouts=0),
    "drops": dict(seed=3, sim_args=["--drop", "0.3"], timeouts=True, fault="dropped"),
    "corrupt": dict(seed=5, sim_args=["--corrupt", "0.3"], fault="corrupted"),
    # Slow answers, well inside the host's 500 ms: waited for, not timed out.
    # (An answer later than the time-out meets the next request on the line;
    # telling it apart is the driver's sequence check, tested with the driver.)
    "late": dict(seed=1, sim_args=["--late", "0.5", "--late-ms", "250"], timeouts=0, fault="late"),
}


def clean_run(name):
    def scenario(ctx):
        a = ctx.args
        expect_clean_run(a.example, a.sim, example_memory(a.source), ctx.work, **CLEAN_RUNS[name])
    return scenario


def scenario_silent(ctx):
    # A PLC that never answers: every try times out, the write is given up,
    # the one-shot read is purged with it, and the host says so.
    a = ctx.args
    r, dump, exchanges, timeouts, answered, _, shown = run_example(
        a.example, a.sim, example_memory(a.source), ctx.work, sim_args=["--silent-after", "0"])
    check(r.returncode == 1 and not answered, "a silent PLC must fail the run" + shown)
    check("write D200=4660: failed" in r.stdout and "one-shot D300..D303: failed" in r.stdout, shown)
    check(timeouts == exchanges and exchanges == 9, "3 tries of the write and of each block" + shown)
    check(dump["memory"]["D0"][200] == 7, "a silenced PLC changed its memory" + shown)


EXAMPLES = dict({name: clean_run(name) for name in CLEAN_RUNS}, silent=scenario_silent)


def add_example_arguments(ap):
    for name in ("--example", "--source", "--sim", "--work"):
        ap.add_argument(name, required=True)


# --- the installed package -------------------------------------------------

def prefix_of(work):
    return os.path.join(work, "prefix")


def pc_env(work):
    pcs = glob.glob(os.path.join(prefix_of(work), "**", "pkgconfig", "ostrevan.pc"), recursive=True)
    check(len(pcs) == 1, "expected one installed ostrevan.pc, found %s" % pcs)
    env = dict(os.environ)
    env["PKG_CONFIG_PATH"] = os.path.dirname(pcs[0])
    for var in ("CMAKE_PREFIX_PATH", "LD_LIBRARY_PATH", "CXXFLAGS", "CPPFLAGS", "LDFLAGS"):
        env.pop(var, None)
    return env


def cmd_install(args):
    staging = os.path.join(args.work, "staging")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    run(["cmake", "--install", args.build, "--prefix", staging])
    os.rename(staging, prefix_of(args.work))
    env = pc_env(args.work)
    # The package names no path of the build or of the place it was installed to.
    for path in glob.glob(os.path.join(prefix_of(args.work), "**", "*"), recursive=True):
        if os.path.isfile(path) and (path.endswith(".pc") or path.endswith(".cmake") or "/include/" in path):
            with open(path, errors="replace") as f:
                text = f.read()
            for bad in (staging, os.path.abspath(args.build)):
                check(bad not in text, "%s names %s" % (path, bad))
    cflags = run(["pkg-config", "--cflags", "ostrevan"], env=env).stdout.split()
    check("-fPIC" in cflags, "pkg-config --cflags lacks -fPIC: %s" % cflags)
    qt = set(run(["pkg-config", "--cflags", "Qt5Core"], env=env).stdout.split())
    for flag in cflags:
        if flag.startswith("-I") and flag not in qt:
            check(os.path.isdir(flag[2:]) and os.path.realpath(flag[2:]).startswith(os.path.realpath(prefix_of(args.work))),
                  "include directory %s is not in the moved prefix" % flag)
    check_multiarch_pc(args)


def check_multiarch_pc(args):
    """The pkg-config file of an install whose library directory has two
    components (lib/x86_64-linux-gnu, as under /usr on Debian) finds the
    header and the library of a tree laid out that way."""
    tree = os.path.join(args.work, "multiarch")
    libdir = os.path.join(tree, "lib", "x86_64-linux-gnu")
    os.makedirs(os.path.join(libdir, "pkgconfig"))
    os.symlink(os.path.join(prefix_of(args.work), "include"), os.path.join(tree, "include"))
    for lib in glob.glob(os.path.join(prefix_of(args.work), "lib", "libostrevan.so*")):
        os.symlink(lib, os.path.join(libdir, os.path.basename(lib)))
    pc = os.path.join(libdir, "pkgconfig", "ostrevan.pc")
    run(["cmake", "-DSOURCE=" + args.source, "-DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu", "-DOUT=" + pc,
         "-P", os.path.join(os.path.dirname(os.path.abspath(__file__)), "pc_for_libdir.cmake")])
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc))
    got = {v: os.path.realpath(run(["pkg-config", "--variable=" + v, "ostrevan"], env=env).stdout.strip())
           for v in ("includedir", "libdir")}
    check(os.path.isfile(os.path.join(got["includedir"], "ostrevan", "ostrevan.h")) and
          os.path.isfile(os.path.join(got["libdir"], "libostrevan.so")) and
          got["libdir"] == os.path.realpath(libdir),
          "a lib/x86_64-linux-gnu install: pkg-config names %s" % got)


def installed_headers(work):
    includes = [f[2:] for f in run(["pkg-config", "--cflags-only-I", "ostrevan"], env=pc_env(work)).stdout.split()
                if os.path.realpath(f[2:]).startswith(os.path.realpath(prefix_of(work)))]
    check(len(includes) == 1, "expected one include directory of ours: %s" % includes)
    root = includes[0]
    headers = sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "**", "*"), recursive=True)
                     if os.path.isfile(p))
    check(headers, "no header installed under %s" % root)
    return root, headers


def clang_index():
    try:
        import clang.cindex as ci
    except ImportError:  # an interpreter of its own (pyenv) does not see Debian's module
        sys.path.append("/usr/lib/python3/dist-packages")
        import clang.cindex as ci
    return ci


def declared_functions(ci, header_path, cflags):
    """Functions, constructors and destructors that header_path declares but
    does not define (= delete and = default are definitions): each must be
    found in the library."""
    tu = ci.Index.create().parse(header_path, args=["-x", "c++", "-std=c++11"] + cflags)
    errors = [str(d) for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
    check(not errors, "libclang cannot parse %s: %s" % (header_path, errors))
    functions = (ci.CursorKind.FUNCTION_DECL, ci.CursorKind.CXX_METHOD, ci.CursorKind.CONSTRUCTOR,
                 ci.CursorKind.DESTRUCTOR)
    scopes = (ci.CursorKind.NAMESPACE, ci.CursorKind.UNEXPOSED_DECL, ci.CursorKind.LINKAGE_SPEC,
              ci.CursorKind.CLASS_DECL, ci.CursorKind.STRUCT_DECL)
    here = os.path.realpath(header_path)
    found = []

    def walk(cursor):
        for c in cursor.get_children():
            if c.location.file is None or os.path.realpath(c.location.file.name) != here:
                continue
            if c.kind in functions:
                if not c.is_definition() and not c.is_pure_virtual_method() and not defined_by_default(c) and \
                        c.access_specifier in (ci.AccessSpecifier.PUBLIC, ci.AccessSpecifier.INVALID):
                    found.append(c)
            elif c.kind in scopes:
                walk(c)

    walk(tu.cursor)
    return found


def defined_by_default(cursor):
    """= delete or = default, which this libclang does not count as a definition."""
    tokens = [t.spelling for t in cursor.get_tokens()]
    return any(a == "=" and b in ("delete", "default") for a, b in zip(tokens, tokens[1:]))


def qualified(ci, cursor):
    parts = []
    while cursor is not None and cursor.kind != ci.CursorKind.TRANSLATION_UNIT:
        if cursor.spelling and cursor.kind not in (ci.CursorKind.UNEXPOSED_DECL, ci.CursorKind.LINKAGE_SPEC):
            parts.append(cursor.spelling)
        cursor = cursor.semantic_parent
    return "::" + "::".join(reversed(parts))


def reference(ci, cursor):
    """A statement that makes the linker look for the declared function."""
    params = [a.type.spelling for a in cursor.get_arguments()]
    name = qualified(ci, cursor)
    if cursor.kind in (ci.CursorKind.CONSTRUCTOR, ci.CursorKind.DESTRUCTOR):
        cls = qualified(ci, cursor.semantic_parent)
        if cursor.kind == ci.CursorKind.DESTRUCTOR:
            return "keep(static_cast<%s*>(nullptr))->~%s();" % (cls, cursor.semantic_parent.spelling)
        args = ", ".join("std::forward<%s>(*static_cast<std::remove_reference<%s>::type*>(nullptr))" % (t, t)
                         for t in params)
        return "keep(new %s(%s));" % (cls, args)
    pointer = "%s (*)(%s)" % (cursor.result_type.spelling, ", ".join(params))
    if cursor.kind == ci.CursorKind.CXX_METHOD and not cursor.is_static_method():
        pointer = "%s (%s::*)(%s)%s" % (cursor.result_type.spelling, qualified(ci, cursor.semantic_parent),
                                         ", ".join(params), " const" if cursor.is_const_method() else "")
    return "keep(static_cast<%s>(&%s));" % (pointer, name)


def cmd_headers(args):
    ci = clang_index()
    env = pc_env(args.work)
    root, headers = installed_headers(args.work)
    cflags = run(["pkg-config", "--cflags", "ostrevan"], env=env).stdout.split()
    libs = run(["pkg-config", "--libs", "ostrevan"], env=env).stdout.split()
    libdir = run(["pkg-config", "--variable=libdir", "ostrevan"], env=env).stdout.strip()
    out = os.path.join(args.work, "headers")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    declared = []
    compilers = [c for c in ("g++", "clang++") if shutil.which(c)]
    for h in headers:
        for std in ("c++11", "c++14", "c++17"):
            src = os.path.join(out, "%s_%s.cpp" % (re.sub(r"\W", "_", h), std))
            with open(src, "w") as f:
                f.write('#include "%s"\n#include "%s"  // the guard holds\n' % (h, h))
            for cxx in compilers:
                run([cxx, "-std=" + std, "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-c", src,
                     "-o", src + ".o"] + cflags)
        declared += [(h, fn.spelling, reference(ci, fn)) for fn in declared_functions(ci, os.path.join(root, h), cflags)]
    check(declared, "the installed headers declare no function")
    src = os.path.join(out, "link_every_function.cpp")
    with open(src, "w") as f:
        f.writelines('#include "%s"\n' % h for h in headers)
        f.write("#include <type_traits>\n#include <utility>\n\n"
                "// Built without optimisation: each call below keeps its reference.\n"
                "template <typename T> T keep(T p) { return p; }\n\n"
                "void referenceEveryFunction()\n{\n")
        f.writelines("    %s  // %s\n" % (ref, h) for h, _, ref in declared)
        f.write("}\n\nint main(int argc, char**)\n{\n    if (argc > 99)\n        referenceEveryFunction();\n}\n")
    exe = os.path.join(out, "link_every_function")
    run(["g++", "-std=c++11", "-Wall", "-Wextra", "-Werror", src, "-o", exe] + cflags + libs +
        ["-Wl,-rpath," + libdir, "-Wl,-z,now"])
    # Run with every symbol bound at load, against the library of the moved prefix.
    run([exe], env=dict(env, LD_BIND_NOW="1"))
    check_loads_installed(exe, args.work)
    print("%d headers compile alone with %s; %d functions link: %s" % (
        len(headers), " and ".join(compilers), len(declared), ", ".join(n for _, n, _ in declared)))


def check_loads_installed(exe, work):
    ldd = run(["ldd", exe]).stdout
    m = re.search(r"libostrevan\.so\S* => (\S+)", ldd)
    check(m and os.path.realpath(m.group(1)).startswith(os.path.realpath(prefix_of(work))),
          "%s does not load the installed library: %s" % (exe, ldd))


def cmd_consumer(args):
    env = pc_env(args.work)
    src = os.path.join(args.work, "consumer-" + args.kind)
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    example = os.path.join(args.source, "examples", "minimal-host")
    flags = "-Wall -Wextra -Werror"
    if args.kind == "cmake":
        for name in ("CMakeLists.txt", "main.cpp"):
            shutil.copy(os.path.join(example, name), src)
        build = os.path.join(src, "build")
        r = run(["cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS=" + flags,
                 "-DCMAKE_PREFIX_PATH=" + prefix_of(args.work), "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], env=env)
        run(["cmake", "--build", build], env=env)
        with open(os.path.join(build, "compile_commands.json")) as f:
            command = json.load(f)[0]["command"]
        check("-fPIC" in command.split(), "the package did not bring -fPIC: %s" % command)
        exe = os.path.join(build, "minimal-host")
    else:
        for name in ("Makefile", "main.cpp"):
            shutil.copy(os.path.join(example, name), src)
        # As the README has it: the prefix on make's command line, not in the environment.
        make_env = {k: v for k, v in env.items() if k != "PKG_CONFIG_PATH"}
        run(["make", "-C", src, "PKG_CONFIG_PATH=" + env["PKG_CONFIG_PATH"], "CXXFLAGS=-std=c++11 -O2 " + flags],
            env=make_env)
        exe = os.path.join(src, "minimal-host")
    check_loads_installed(exe, args.work)
    expect_clean_run(exe, args.sim, example_memory(args.source), os.path.join(src, "run"), timeouts=0)


def cmd_demo(args):
    """scripts/demo as a newcomer runs it, then what it says to do: the install
    it prints, and the README's first commands from the PATH."""
    build = os.path.join(args.work, "build")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    env = dict(os.environ, OSTREVAN_DEMO_BUILD_DIR=build, OSTREVAN_JOBS=os.environ.get("OSTREVAN_JOBS", "4"))
    r = run([os.path.join(args.source, "scripts", "demo"), "1", "--quiet"], env=env, timeout=1200)
    # Named from the tree's root when inside it, as a user there would type it.
    shown = os.path.relpath(build, args.source)
    shown = build if shown.startswith("..") else shown
    for program in ("host/ostrevan-host", "sim/ostrevan-plcsim"):
        check(os.path.join(shown, program) in r.stdout, "the demo does not say where %s is:\n%s" % (program, r.stdout))
    m = re.search(r"cmake --install (\S+) --prefix ~/\.local", r.stdout)
    check(m, "the demo does not say how to install the programs:\n%s" % r.stdout)
    prefix = os.path.join(args.work, "prefix")
    run(["cmake", "--install", m.group(1), "--prefix", prefix], cwd=args.source)
    path_env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
    installed = shutil.which("ostrevan-plcsim", path=path_env["PATH"])
    check(installed == os.path.join(prefix, "bin", "ostrevan-plcsim"), "ostrevan-plcsim is not installed: %s" % installed)
    sim = Simulator(installed, "--memory", os.path.join(args.source, "examples", "demo-memory.json"), seed=None)
    try:
        run(["ostrevan-host", "--port", sim.pty, "--var", "D100:5", "--var", "M0:16", "--write", "D200=1234",
             "--once", "D300:4", "--cycles", "3", "--quiet"], env=path_env, cwd=args.source, timeout=60)
    finally:
        sim.stop(10)
    run(["ostrevan-host", "--simulate", "--vars", "examples/demo-vars.json", "--sim-memory",
         "examples/demo-memory.json", "--sim-animate", "--cycles", "3", "--quiet"], env=path_env, cwd=args.source,
        timeout=60)
    print("scripts/demo builds both programs, names them, and they run installed from the PATH")


def main():
    if sys.argv[1:2] == ["example"]:
        return run_scenarios(EXAMPLES, "kit example", add_example_arguments, Context, sys.argv[2:])
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("example", help="examples/minimal-host against the simulator: example --list, "
                                   "example SCENARIO ...")
    i = sub.add_parser("install")
    i.add_argument("--build", required=True)
    i.add_argument("--source", required=True)
    i.add_argument("--work", required=True)
    h = sub.add_parser("headers")
    h.add_argument("--work", required=True)
    c = sub.add_parser("consumer")
    c.add_argument("kind", choices=["cmake", "make"])
    c.add_argument("--source", required=True)
    c.add_argument("--sim", required=True)
    c.add_argument("--work", required=True)
    d = sub.add_parser("demo")
    d.add_argument("--source", required=True)
    d.add_argument("--work", required=True)
    args = p.parse_args()
    try:
        {"install": cmd_install, "headers": cmd_headers, "consumer": cmd_consumer, "demo": cmd_demo}[args.cmd](args)
    except Failure as f:
        print("FAIL: %s" % f, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
