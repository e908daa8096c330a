#include "tests/run/test_remover.h"

#include <cstring>

#include "remover/app.h"
#include "streams/streams.h"

TestRemoverLog g_testRemover;
bool g_diskBroken = false;

namespace {

std::string Head(ZamtorBasSeekableStream* stream) {
    char bytes[64] = {};
    uint32_t count = 0;
    stream->ReadAt(0, bytes, sizeof bytes, &count);
    return std::string(bytes, count);
}

void OnFileClassified(TRemover*, RemoverDescriptor* descriptor) {
    const std::string head = Head(descriptor->stream);
    g_testRemover.scanned.push_back(head);
    if (g_testRemover.onClassified != nullptr) {
        g_testRemover.onClassified();
    }
    if (head.find("INFECTED-DELETE") != std::string::npos) {
        descriptor->action = RemoverActionDelete;
    } else if (head.find("INFECTED-") != std::string::npos) {
        descriptor->action = RemoverActionHeal;
    }
}

std::string Narrow(const char16_t* text) {
    std::string narrow;
    for (; *text != 0; ++text) {
        narrow += static_cast<char>(*text);
    }
    return narrow;
}

bool FilterArchiveMember(TRemover*, const char16_t* name, int64_t) {
    g_testRemover.members.push_back(Narrow(name));
    return true;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    const std::string head = Head(stream);
    if (g_testRemover.companion != nullptr) {
        engine->DeleteBesideScanned(g_testRemover.companion);
    }
    if (head.find("INFECTED-HALF") != std::string::npos) {
        stream->WriteAt(0, "XXXX", 4, nullptr);
        stream->SetSize(6);
        g_diskBroken = g_testRemover.halfHealBreaksTheDisk;
        return 0xE0018F12;
    }
    if (++g_testRemover.heals <= 2) {
        return kRemoverCleanedScanAgain;
    }
    const size_t at = head.find("INFECTED-HEAL");
    stream->WriteAt(static_cast<int64_t>(at), "CLEANED!!!!!!", 13, nullptr);
    return kResultSuccess;
}

uint32_t CheckDrivers32Value(TRemover*, const char16_t* name, const char16_t* data) {
    g_testRemover.drivers32Values.push_back(Narrow(name) + "=" + Narrow(data));
    const auto bits = g_testRemover.drivers32Bits.find(Narrow(name));
    return bits != g_testRemover.drivers32Bits.end() ? bits->second : 0;
}

uint32_t CheckMemory(TRemover*) {
    return g_testRemover.memoryCheckAnswer;
}

uint32_t Install(TRemoverEx* run) {
    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.flags = g_testRemover.flags;
    descriptor.OnFileClassified = OnFileClassified;
    descriptor.FilterArchiveMember = FilterArchiveMember;
    descriptor.Heal = g_testRemover.withHeal ? Heal : nullptr;
    descriptor.CheckDrivers32Value = g_testRemover.withDrivers32 ? CheckDrivers32Value : nullptr;
    descriptor.CheckMemory = g_testRemover.withMemoryCheck ? CheckMemory : nullptr;
    return run->InstallDescriptor(&descriptor);
}

}  // namespace

const RemoverTableRow kTestTable[] = {
    {u"Test/Marker", u"rmtest", "RemoverTest", Install},
    {nullptr, nullptr, nullptr, nullptr},
};
