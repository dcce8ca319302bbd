// A host built on the public header alone, as C++11, linked against the
// shared library: every function the header declares must resolve.
#include <ostrevan/ostrevan.h>

#include <cstdio>
#include <cstring>

namespace {

void OSTREVAN_CALL ignoreCallback(int, int, int, int) {}

}  // namespace

int main()
{
    // Taking each address makes the linker resolve every declaration.
    const void* const exports[] = {
        reinterpret_cast<const void*>(&SetComInfo),
        reinterpret_cast<const void*>(&RegistCallBackFuncIntf),
        reinterpret_cast<const void*>(&FlashLocalRegister),
        reinterpret_cast<const void*>(&QueryFinishFlag),
        reinterpret_cast<const void*>(&PLCAddressChangeIntef),
        reinterpret_cast<const void*>(&ComCommunication),
        reinterpret_cast<const void*>(&DataCom),
        reinterpret_cast<const void*>(&ReCreatReadVarList),
        reinterpret_cast<const void*>(&AddListReadVar),
        reinterpret_cast<const void*>(&AddListOnceReadVar),
        reinterpret_cast<const void*>(&AddListWriteVar),
        reinterpret_cast<const void*>(&GetRegisterData),
        reinterpret_cast<const void*>(&SetRegisterData),
    };
    for (const void* fn : exports) {
        if (fn == nullptr) {
            std::fprintf(stderr, "an export resolved to null\n");
            return 1;
        }
    }

    ComInfo info;
    std::memset(&info, 0, sizeof info);
    info.blockWords = 64;
    info.ownerTag = 1;
    SetComInfo(&info);
    RegistCallBackFuncIntf(ignoreCallback, 0);
    QString label;
    QString address = QString::fromLatin1("100");
    QByteArray values;
    values.append(char(0x34));
    values.append(char(0x12));
    QByteArray back;
    const bool ok = QueryFinishFlag() == 1 && PLCAddressChangeIntef(12, QString::fromLatin1("1F")) == 31 &&
                    SetRegisterData(&label, 11, &address, 0, &values, 1, 0, 0) == 1 &&
                    GetRegisterData(&label, 11, &address, 0, &back, 1) == 1 && back == values &&
                    ComCommunication() == nullptr &&
                    std::strcmp(ostrevan::statusName(ostrevan::kBadReply + 5), "BadReply") == 0;
    SetComInfo(nullptr);
    if (!ok) {
        std::fprintf(stderr, "the library does not answer as its header says\n");
        return 1;
    }
    return 0;
}
