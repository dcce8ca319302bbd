// Home Assistant's MQTT discovery: one retained config a value of each
// variable, at <haPrefix>/<component>/<node_id>/<object_id>/config, so that
// Home Assistant makes its entities from what the gateway publishes.
//
// - sensor: a numeric or text value, read-only; number: a numeric value that
//   can be written; binary_sensor / switch: points and bits of words, read-only
//   / writable. An ascii variable is a read-only sensor even when writable
//   (a text entity is not one of the four).
// - A variable of COUNT values gives COUNT entities, "NAME [i]" (i from 0):
//   each value is a reading of its own on a dashboard. set/ writes from the
//   first value on, and Home Assistant's command template knows only the
//   value it writes, so only the first value of a writable variable takes
//   commands; the others are read-only.
// - The state is taken from value/<NAME> only while its quality is good;
//   otherwise the template gives "None", which Home Assistant shows as
//   unknown, not as the last number.
// - Available while status starts with "online" (it may name the broker).
#ifndef OSTREVAN_HOST_MQTT_DISCOVERY_H
#define OSTREVAN_HOST_MQTT_DISCOVERY_H

#include "mqtt/Handoff.h"
#include "mqtt/Meta.h"
#include "mqtt/Topics.h"

#include <QString>

#include <vector>

namespace host {
namespace mqtt {

// A topic level as Home Assistant takes a node or object id:
// [a-zA-Z0-9_-], anything else "_", and, when something was replaced, a
// short hash of the text so that two names never meet in one id.
QString discoveryId(const QString& text);

std::vector<Retained> discoveryMessages(const QString& haPrefix, const QString& prefix, const ReadList& list,
                                        const NameTable& names, const Topics& topics, int qos);

}  // namespace mqtt
}  // namespace host

#endif
