// Loads the built shared library as a host does, by path, and resolves every
// export by its plain, undecorated name.
#include "include/ostrevan/ostrevan.h"

#include <QLibrary>

#include <gtest/gtest.h>

namespace {

const char* const kExports[] = {
#define OSTREVAN_EXPORTED(ret, name, params) #name,
#include "common/Exports.def"
};

class LibraryLoad : public ::testing::Test {
protected:
    QLibrary library{QString::fromUtf8(OSTREVAN_LIBRARY_PATH)};

    void SetUp() override { ASSERT_TRUE(library.load()) << library.errorString().toStdString(); }
};

TEST_F(LibraryLoad, EveryExportResolvesByItsPlainName)
{
    for (const char* name : kExports)
        EXPECT_NE(library.resolve(name), nullptr) << name;
}

TEST_F(LibraryLoad, TheDriverObjectExistsOnceLoaded)
{
    using QueryFinishFlag = int (*)();
    using AddressChange = int (*)(int, QString);
    using ComCommunication = ComPacket* (*)();
    using SetComInfo = void (*)(ComInfo*);
    auto finished = reinterpret_cast<QueryFinishFlag>(library.resolve("QueryFinishFlag"));
    auto address = reinterpret_cast<AddressChange>(library.resolve("PLCAddressChangeIntef"));
    auto next = reinterpret_cast<ComCommunication>(library.resolve("ComCommunication"));
    auto settings = reinterpret_cast<SetComInfo>(library.resolve("SetComInfo"));
    ASSERT_TRUE(finished && address && next && settings);
    EXPECT_EQ(finished(), 1);
    EXPECT_EQ(address(12, QStringLiteral("1A0")), 0x1A0);
    ComInfo info{};
    info.hostWordA = info.hostWordB = 5;
    settings(&info);
    EXPECT_EQ(info.hostWordA, 0);
    EXPECT_EQ(next(), nullptr) << "nothing to poll yet";
    EXPECT_EQ(info.cycleDone, 1);
}

}  // namespace
