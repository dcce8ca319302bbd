// Address texts, the state right after load, and the small exports.
#include "driver/Driver.h"
#include "support/DriverProbe.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
    int type;
    const char* text;
    int expected;
};

TEST(Address, BaseFollowsTheDeviceType)
{
    const AddressCase cases[] = {
        {0, "1F", 31},     {2, "1F", 0},      {11, "100", 100},  {12, "100", 256},
        {17, "100", 100},  {-1, "1F", 0},     {-1, "100", 100},  {1, "7FF", 2047},
        {7, "a", 10},      {8, "3FF", 1023},  {13, "10", 16},    {14, "9", 9},
        {11, "-1", -1},    {11, "abc", 0},    {11, "", 0},       {11, "99999999999", 0},
        {2, "+12", 12},    {11, " 12", 12},   {16, "511", 511},  {9, "0x10", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(::PLCAddressChangeIntef(c.type, QString::fromLatin1(c.text)), c.expected)
            << "type " << c.type << " text \"" << c.text << "\"";
}

TEST(Load, InitialStateOfTheDriverObject)
{
    DriverProbe d{ostrevanDriver()};
    EXPECT_EQ(d.comInfo, nullptr);
    EXPECT_EQ(d.curListKind, 100);
    EXPECT_EQ(d.frameSeq, 0);
    EXPECT_EQ(d.commError.load(), 0);
    EXPECT_EQ(d.cycleCount.load(), 0);
    EXPECT_EQ(d.writeBurst, 0);
    EXPECT_EQ(d.onceBurst, 0);
    EXPECT_TRUE(d.lists.readList().isEmpty());
    EXPECT_TRUE(d.lists.writeList().isEmpty());
    EXPECT_TRUE(d.lists.onceList().isEmpty());
    EXPECT_TRUE(d.sendList.isEmpty());
    EXPECT_EQ(d.callBackFunc.load(), nullptr);
    EXPECT_EQ(d.doneVar.result, 0);
    EXPECT_TRUE(d.doneVar.data.isEmpty());
    const ostrevan::LocalRegister image = d.image.copy();
    for (int type = 0; type <= 16; ++type) {
        const int units = ostrevan::kDevices[type].capacity;
        for (int n = 0; n < units; ++n) {
            const bool zero = ostrevan::isBitType(type) ? !image.point(type, n)
                                                        : image.word(type, n) == 0;
            ASSERT_TRUE(zero) << "type " << type << " unit " << n;
        }
    }
}

TEST(SimpleExports, FinishFlagAndFlashDoNothingElse)
{
    EXPECT_EQ(::QueryFinishFlag(), 1);
    ::FlashLocalRegister(1, 2, 3);
    ComInfo info{};
    ::SetComInfo(&info);
    EXPECT_EQ(::QueryFinishFlag(), 1);
    EXPECT_EQ(DriverProbe(ostrevanDriver()).comInfo, &info);
}

void OSTREVAN_CALL noteCall(int, int, int, int) {}

TEST(SimpleExports, CallbackRegistrationReplacesAndUnregisters)
{
    ::RegistCallBackFuncIntf(noteCall, 42);
    EXPECT_EQ(DriverProbe(ostrevanDriver()).callBackFunc.load(), &noteCall);
    EXPECT_EQ(DriverProbe(ostrevanDriver()).callBackParam.load(), 42);
    ::RegistCallBackFuncIntf(nullptr, 7);
    EXPECT_EQ(DriverProbe(ostrevanDriver()).callBackFunc.load(), nullptr);
    EXPECT_EQ(DriverProbe(ostrevanDriver()).callBackParam.load(), 7);
}

}  // namespace
