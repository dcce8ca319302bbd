// JSON as text, before Qt parses it: a key given twice in one object is
// refused by every reader of outside JSON (the variable file, the gateway's
// requests). Parsers disagree on which one counts, so neither may; and Qt 5's
// parser leaks the first one's value when it is a list or an object, so the
// check runs before it.
#ifndef OSTREVAN_HOST_JSONTEXT_H
#define OSTREVAN_HOST_JSONTEXT_H

#include <QByteArray>
#include <QString>

namespace host {

// The position past the closing quote of the string whose opening quote is
// at i (the text's end when it has none).
int jsonStringEnd(const QByteArray& text, int i);

// A key given twice in any object of the text: the key, and where it is as
// the variable file's messages name places ("settings.baud",
// "variables[2].count"; the key alone at the top level).
bool duplicateKey(const QByteArray& text, QString* key, QString* path = nullptr);

}  // namespace host

#endif
