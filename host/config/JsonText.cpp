/*
 * Scans JSON text byte by byte and finds a key that occurs twice in one object, without building a
 * document. A stack holds one level per open object or list, with the keys seen so far and its
 * path; jsonStringEnd lets the scan jump over whole strings. The first repeat ends the scan.
 */
#include "config/JsonText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <vector>

namespace host {

int jsonStringEnd(const QByteArray& t, int i)
{
    for (++i; i < t.size(); ++i) {
        // The byte after a backslash is passed over, so \" does not end the string.
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return int(t.size());
}

bool duplicateKey(const QByteArray& text, QString* key, QString* path)
{
    struct Level {
        bool object = false, expectKey = false;
        QStringList keys;
        QString path;  // of this object or list
        int index = 0; // a list's current item
    };
    auto joined = [](const QString& base, const QString& name) {
        return base.isEmpty() ? name : base + QLatin1Char('.') + name;
    };
    std::vector<Level> levels;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            Level l;
            l.object = l.expectKey = c == '{';
            if (!levels.empty()) {
                const Level& up = levels.back();
                // In the third item of the list "variables", index is 2, so an object there gets
                // the path "variables[2]".
                l.path = up.object ? joined(up.path, up.keys.isEmpty() ? QString() : up.keys.last())
                                   : QStringLiteral("%1[%2]").arg(up.path).arg(up.index);
            }
            levels.push_back(l);
        } else if ((c == '}' || c == ']') && !levels.empty()) {
            levels.pop_back();
        } else if (c == ',' && !levels.empty()) {
            if (levels.back().object)
                levels.back().expectKey = true;
            else
                ++levels.back().index;
        } else if (c == '"') {
            const int end = jsonStringEnd(text, i);
            if (!levels.empty() && levels.back().expectKey) {
                Level& l = levels.back();
                l.expectKey = false;
                const QString k = QJsonDocument::fromJson("[" + text.mid(i, end - i) + "]").array().at(0).toString();
                if (l.keys.contains(k)) {
                    *key = k;
                    if (path)
                        *path = joined(l.path, k);
                    return true;
                }
                // The last key names the object or list its value opens.
                l.keys << k;
            }
            // The loop's ++i then lands just past the string, so brackets and commas inside it are
            // not taken for structure.
            i = end - 1;
        }
    }
    return false;
}

}  // namespace host
