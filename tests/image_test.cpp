// The register image: bit packing, word byte order, partial data, the growth
// of the host's output array, and the bounds of every area.
#include "driver/Driver.h"
#include "support/DriverProbe.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

PlcVar var(int type, int start, int count, const QByteArray& data)
{
    PlcVar v;
    v.type = type;
    v.start = start;
    v.count = count;
    v.data = data;
    return v;
}

int read(Ostrevan& d, int type, const char* addr, QByteArray& out, int count)
{
    const QString text = QString::fromLatin1(addr);
    return d.GetRegisterData(type, &text, &out, count);
}

class Image : public ::testing::Test {
protected:
    Ostrevan d;
    DriverProbe probe{d};
};

TEST_F(Image, BitsPackLeastSignificantFirst)
{
    probe.image.WriteLocalRegister(var(2, 6, 3, bytes({1, 1, 1})));
    EXPECT_EQ(probe.image.copy().groupByte(2, 0), 0xC0);
    EXPECT_EQ(probe.image.copy().groupByte(2, 1), 0x01);
    QByteArray out;
    EXPECT_EQ(read(d, 2, "5", out, 5), 1);
    EXPECT_EQ(out, bytes({0, 1, 1, 1, 0}));
}

TEST_F(Image, OnlyAByteOfOneSetsAPoint)
{
    probe.image.WriteLocalRegister(var(3, 0, 3, bytes({1, 1, 1})));
    probe.image.WriteLocalRegister(var(3, 0, 3, bytes({1, 2, 0})));
    QByteArray out;
    read(d, 3, "0", out, 3);
    EXPECT_EQ(out, bytes({1, 0, 0}));
}

TEST_F(Image, WordsAreLowByteFirstAndNeedBothBytes)
{
    probe.image.WriteLocalRegister(var(11, 10, 2, bytes({0x11, 0x11, 0x22, 0x22})));
    probe.image.WriteLocalRegister(var(11, 10, 2, bytes({0x34, 0x12, 0x99})));
    QByteArray out;
    read(d, 11, "10", out, 2);
    EXPECT_EQ(out, bytes({0x34, 0x12, 0x22, 0x22}));
}

TEST_F(Image, ShortDataChangesOnlyThePointsItHolds)
{
    probe.image.WriteLocalRegister(var(4, 0, 5, bytes({1, 1, 1, 1, 1})));
    probe.image.WriteLocalRegister(var(4, 0, 5, bytes({0, 0})));
    QByteArray out;
    read(d, 4, "0", out, 5);
    EXPECT_EQ(out, bytes({0, 0, 1, 1, 1}));
}

TEST_F(Image, OutputArrayGrowsToTheBytesWrittenAndKeepsItsTail)
{
    probe.image.WriteLocalRegister(var(11, 0, 2, bytes({1, 2, 3, 4})));
    QByteArray longer(10, '\x55');
    EXPECT_EQ(read(d, 11, "0", longer, 2), 1);
    EXPECT_EQ(longer, bytes({1, 2, 3, 4, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}));

    QByteArray empty;
    read(d, 11, "0", empty, 2);
    EXPECT_EQ(empty.size(), 4);

    QByteArray untouched("abc");
    EXPECT_EQ(read(d, 11, "0", untouched, 0), 1);
    EXPECT_EQ(read(d, 11, "0", untouched, -4), 1);
    EXPECT_EQ(untouched, QByteArray("abc"));
}

TEST_F(Image, AddressBaseAndUnusableAddresses)
{
    probe.image.WriteLocalRegister(var(1, 31, 1, bytes({1})));
    probe.image.WriteLocalRegister(var(2, 0, 1, bytes({1})));
    QByteArray y;
    read(d, 1, "1F", y, 1);
    EXPECT_EQ(y, bytes({1})) << "Y1F is point 31";
    QByteArray m;
    read(d, 2, "1F", m, 1);
    EXPECT_EQ(m, bytes({1})) << "M has decimal numbers: \"1F\" is not one, so it reads M0";

    QByteArray kept("xy");
    EXPECT_EQ(read(d, 11, "-3", kept, 2), 0);
    EXPECT_EQ(read(d, 17, "0", kept, 2), 1);
    EXPECT_EQ(read(d, -1, "0", kept, 2), 1);
    EXPECT_EQ(kept, QByteArray("xy"));
}

TEST_F(Image, StationDoesNotSelectAnImage)
{
    ComInfo info{};
    ::SetComInfo(&info);
    DriverProbe(ostrevanDriver()).image.WriteLocalRegister(var(11, 7, 1, bytes({9, 0})));
    QString label, addr("7");
    QByteArray a, b;
    EXPECT_EQ(::GetRegisterData(&label, 11, &addr, 0, &a, 1), 1);
    EXPECT_EQ(::GetRegisterData(&label, 11, &addr, 5, &b, 1), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, bytes({9, 0}));
}

struct AreaEdge {
    int type;
    int lastUnit;  // last device number the area holds
};

const AreaEdge kAreaEdges[] = {
    {0, 0x7FF}, {1, 0x7FF}, {2, 8191}, {3, 2047}, {4, 2047}, {5, 2047}, {6, 2047}, {7, 0x7FF},
    {8, 0x3FF}, {9, 511},   {10, 511}, {11, 11135}, {12, 0x7FF}, {13, 0x3FF}, {14, 9}, {15, 511},
    {16, 511},
};

// Writes that run past an area's end, or start below it, change nothing
// outside it; reads past the end answer 0 for the missing units.
TEST_F(Image, NoAccessLeavesItsArea)
{
    for (const AreaEdge& edge : kAreaEdges) {
        const bool bit = ostrevan::isBitType(edge.type);
        const int unitBytes = bit ? 1 : 2;
        const QByteArray ones(4 * unitBytes, bit ? '\x01' : '\xFF');
        Ostrevan fresh;
        DriverProbe(fresh).image.WriteLocalRegister(var(edge.type, edge.lastUnit - 1, 4, ones));
        DriverProbe(fresh).image.WriteLocalRegister(var(edge.type, -2, 4, ones));

        const ostrevan::LocalRegister image = DriverProbe(fresh).image.copy();
        for (int type = 0; type <= 16; ++type) {
            const int capacity = ostrevan::kDevices[type].capacity;
            for (int n = 0; n < capacity; ++n) {
                const bool expectSet = type == edge.type
                    && (n == edge.lastUnit - 1 || n == edge.lastUnit || n == 0 || n == 1);
                const bool isSet = ostrevan::isBitType(type) ? image.point(type, n)
                                                             : image.word(type, n) != 0;
                ASSERT_EQ(isSet, expectSet) << "write to type " << edge.type << " touched type "
                                            << type << " unit " << n;
            }
        }

        QByteArray out;
        const QString addr = QString::number(edge.lastUnit, ostrevan::addressBase(edge.type));
        ASSERT_EQ(fresh.GetRegisterData(edge.type, &addr, &out, 4), 1);
        ASSERT_EQ(out.size(), 4 * unitBytes) << "type " << edge.type;
        const QByteArray expected = bit ? bytes({1, 0, 0, 0})
                                        : bytes({0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(out, expected) << "type " << edge.type;
    }
}

TEST_F(Image, FarOutOfRangeStartsAreHarmless)
{
    probe.image.WriteLocalRegister(var(11, INT_MAX - 1, 5, QByteArray(10, '\x01')));
    probe.image.WriteLocalRegister(var(2, INT_MIN, 5, QByteArray(5, '\x01')));
    QByteArray out;
    EXPECT_EQ(read(d, 11, "2147483646", out, 3), 1);
    EXPECT_EQ(out, QByteArray(6, '\0'));
}

TEST_F(Image, ACountTooLargeToAllocateLeavesDataUnchanged)
{
    ComInfo info{};
    ::SetComInfo(&info);
    QString label, addr("0");
    QByteArray data("keep");
    EXPECT_EQ(::GetRegisterData(&label, 11, &addr, 0, &data, INT_MAX), 0);
    EXPECT_EQ(data, QByteArray("keep"));
}

}  // namespace
