#include "remover/table.h"

#include "remover/app.h"
#include "remover/path.h"
#include "removers/removers.h"

const RemoverTableRow kRemoverTable[] = {
    {u"Win32/Parite", u"rmparite", "RemoverParite", RemoverNotBuilt},
    {u"Win32/Sality", u"rmslt", "RemoverSality", RemoverNotBuilt},
    {u"Win32/Vampiro", u"rmvampir", "RemoverVampiro", RemoverNotBuilt},
    {u"Win32/Elkern", u"rmelkern", "RemoverElkern", RemoverNotBuilt},
    {u"Win32/Kriz", u"rmkriz", "RemoverKriz", RemoverNotBuilt},
    {u"Win32/Magistr", u"rmmagist", "RemoverMagistr", RemoverNotBuilt},
    {u"Backdoor.Generic3.SVX", u"rmbg3svx", "RemoverBDG3SVX", RemoverBDG3SVX::Install},
    {u"I-Worm/Luder", u"rmluder", "RemoverLuder", RemoverLuder::Install},
    {u"Win32/Virut", u"rmvirut", "RemoverVirut", RemoverNotBuilt},
    {u"Win32/PEPatch.X", u"rmpatchx", "RemoverPEPatchX", RemoverNotBuilt},
    {u"Win32/Hezhi", u"rmhezhi", "RemoverHezhi", RemoverNotBuilt},
    {u"Win32/Alman", u"rmalman", "RemoverAlman", RemoverNotBuilt},
    {u"Win32/Prepender", u"rmprepnd", "RemoverPrepender", RemoverNotBuilt},
    // The Sality remover serves the Tanatos row too.
    {u"Win32/Tanatos", u"rmtanat", "RemoverTanatos", RemoverNotBuilt},
    {u"Win32/Mabezat", u"rmmabez", "RemoverMabezat", RemoverNotBuilt},
    {u"Win32/Gaelicum", u"rmgael", "RemoverGaelicum", RemoverNotBuilt},
    {u"Win32/Slugin", u"rmslugin", "RemoverSlugin", RemoverSlugin::Install},
    {u"Win32/Downadup", u"rmdndup", "RemoverDownadup", RemoverDownadup::Install},
    {u"Win95/Beast", u"rmbeast", "RemoverBeast", RemoverBeast::Install},
    {u"Win32/Expiro", u"rmexpiro", "RemoverExpiro", RemoverNotBuilt},
    {u"Win32/Dundun", u"rmdundun", "RemoverDundun", RemoverNotBuilt},
    {u"Win32/Agent", u"rmagent", "RemoverAgent", RemoverAgent::Install},
    {u"Packed.Protector.C", u"rmprtctr", "RemoverProtector", RemoverNotBuilt},
    {nullptr, nullptr, nullptr, nullptr},
};

const std::span<const CrtHandler> kRemoverStaticInitializers{};

namespace {

bool StartsWithNoCase(const char16_t* text, const char16_t* prefix) {
    for (; *prefix != 0; ++text, ++prefix) {
        if (*text == 0 || AsciiToUpper(*text) != AsciiToUpper(*prefix)) {
            return false;
        }
    }
    return true;
}

}  // namespace

const RemoverTableRow* FindRemoverByVirusName(const char16_t* text,
                                              const RemoverTableRow* table) {
    if (text == nullptr) {
        return nullptr;
    }
    for (const RemoverTableRow* row = table; row->virusName != nullptr; ++row) {
        if (StartsWithNoCase(text, row->virusName)) {
            return row;
        }
    }
    return nullptr;
}

const RemoverTableRow* FindRemoverById(const char16_t* id) {
    if (id == nullptr) {
        return nullptr;
    }
    for (const RemoverTableRow* row = kRemoverTable; row->virusName != nullptr; ++row) {
        if (AsciiCompareNoCase(row->shortId, id) == 0) {
            return row;
        }
    }
    return nullptr;
}

const RemoverTableRow* FindRemoverByClassName(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const RemoverTableRow* row = kRemoverTable; row->virusName != nullptr; ++row) {
        if (CrtStrICmp(row->className, name) == 0) {
            return row;
        }
    }
    return nullptr;
}

const RemoverTableRow* GetDefaultRemover() {
    const RemoverTableRow* row = kRemoverTable;
    while (row[1].virusName != nullptr) {
        ++row;
    }
    return row;
}

uint32_t RemoverNotBuilt(TRemoverEx* run) {
    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    run->InstallDescriptor(&descriptor);
    return kResultNotSupported;
}
