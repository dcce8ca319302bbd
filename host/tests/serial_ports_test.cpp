// How the host names serial devices: a bare --port name, and the stable
// /dev/serial/by-id/ links --list-ports shows beside each port.
#include "loop/SerialLine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A scratch directory standing in for /dev, removed with the object; the helpers take names
// relative to it.
struct Tree {
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
    // Leaves an empty file behind. A failed ASSERT returns from this helper only, so the calling
    // test would run on.
    void file(const QString& name) const
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Only the link's own name goes through path(); the target is stored as given, so a relative
    // one is resolved from the directory holding the link.
    void link(const QString& target, const QString& name) const { ASSERT_TRUE(QFile::link(target, path(name))); }
};

TEST(SerialPorts, ByIdLinksAreThoseLeadingToTheDevice)
{
    Tree t;
    ASSERT_TRUE(QDir(t.dir.path()).mkdir(QStringLiteral("by-id")));
    t.file(QStringLiteral("ttyUSB0"));
    t.file(QStringLiteral("ttyUSB1"));
    // udev's links are relative (../../ttyUSB0); one of another adapter, and one dangling.
    t.link(QStringLiteral("../ttyUSB0"), QStringLiteral("by-id/usb-FTDI_FT232R_A10K5XYZ-if00-port0"));
    t.link(QStringLiteral("../ttyUSB1"), QStringLiteral("by-id/usb-Prolific_PL2303-if00-port0"));
    t.link(QStringLiteral("../ttyUSB9"), QStringLiteral("by-id/usb-gone-if00-port0"));

    EXPECT_EQ(host::linksTo(t.path(QStringLiteral("ttyUSB0")), t.path(QStringLiteral("by-id"))),
              QStringList{t.path(QStringLiteral("by-id/usb-FTDI_FT232R_A10K5XYZ-if00-port0"))});
    // Through a link of its own the device is the same.
    t.link(QStringLiteral("ttyUSB1"), QStringLiteral("plc"));
    EXPECT_EQ(host::linksTo(t.path(QStringLiteral("plc")), t.path(QStringLiteral("by-id"))),
              QStringList{t.path(QStringLiteral("by-id/usb-Prolific_PL2303-if00-port0"))});
    // The dangling link names ttyUSB9, but no such file exists: a matching name alone is not
    // enough.
    EXPECT_TRUE(host::linksTo(t.path(QStringLiteral("ttyUSB9")), t.path(QStringLiteral("by-id"))).isEmpty());
    EXPECT_TRUE(host::linksTo(t.path(QStringLiteral("ttyUSB0")), t.path(QStringLiteral("no-such-dir"))).isEmpty());
}

TEST(SerialPorts, BareNameIsTheFileHereBeforeDev)
{
    Tree t;
    t.file(QStringLiteral("hmi"));
    // The working directory belongs to the whole process. Once it is changed only EXPECTs follow,
    // so a failed check still reaches the restore at the end, before the directory is removed.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(t.dir.path()));
    QString error;
    EXPECT_EQ(host::resolvePortPath(QStringLiteral("hmi"), &error), t.path(QStringLiteral("hmi")));
    EXPECT_EQ(host::resolvePortPath(QStringLiteral("null"), &error), QStringLiteral("/dev/null"));
    // A name with a slash comes back unchanged: no null exists here, yet /dev/null is not tried.
    EXPECT_EQ(host::resolvePortPath(QStringLiteral("./null"), &error), QStringLiteral("./null"));
    EXPECT_TRUE(host::resolvePortPath(QStringLiteral("no-such-port"), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("cannot open no-such-port: no such device (looked for ./no-such-port and "
                                    "/dev/no-such-port)"));
    QDir::setCurrent(before);
}

}  // namespace
