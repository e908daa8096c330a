#include "remover/table.h"

#include "remover/app.h"
#include "remover/path.h"
#include "removers/removers.h"

const RemoverTableRow kRemoverTable[] = {
    {u"Win32/Parite", u"rmparite", "RemoverParite", RemoverParite::Install},
    {u"Win32/Sality", u"rmslt", "RemoverSality", RemoverSality::Install},
    {u"Win32/Vampiro", u"rmvampir", "RemoverVampiro", RemoverVampiro::Install},
    {u"Win32/Elkern", u"rmelkern", "RemoverElkern", RemoverElkern::Install},
    {u"Win32/Kriz", u"rmkriz", "RemoverKriz", RemoverKriz::Install},
    {u"Win32/Magistr", u"rmmagist", "RemoverMagistr", RemoverMagistr::Install},
    {u"Backdoor.Generic3.SVX", u"rmbg3svx", "RemoverBDG3SVX", RemoverBDG3SVX::Install},
    {u"I-Worm/Luder", u"rmluder", "RemoverLuder", RemoverLuder::Install},
    {u"Win32/Virut", u"rmvirut", "RemoverVirut", RemoverVirut::Install},
    {u"Win32/PEPatch.X", u"rmpatchx", "RemoverPEPatchX", RemoverPEPatchX::Install},
    {u"Win32/Hezhi", u"rmhezhi", "RemoverHezhi", RemoverHezhi::Install},
    {u"Win32/Alman", u"rmalman", "RemoverAlman", RemoverAlman::Install},
    {u"Win32/Prepender", u"rmprepnd", "RemoverPrepender", RemoverPrepender::Install},
    // The Sality remover serves the Tanatos row too.
    {u"Win32/Tanatos", u"rmtanat", "RemoverTanatos", RemoverSality::Install},
    {u"Win32/Mabezat", u"rmmabez", "RemoverMabezat", RemoverMabezat::Install},
    {u"Win32/Gaelicum", u"rmgael", "RemoverGaelicum", RemoverGaelicum::Install},
    {u"Win32/Slugin", u"rmslugin", "RemoverSlugin", RemoverSlugin::Install},
    {u"Win32/Downadup", u"rmdndup", "RemoverDownadup", RemoverDownadup::Install},
    {u"Win95/Beast", u"rmbeast", "RemoverBeast", RemoverBeast::Install},
    {u"Win32/Expiro", u"rmexpiro", "RemoverExpiro", RemoverExpiro::Install},
    {u"Win32/Dundun", u"rmdundun", "RemoverDundun", RemoverDundun::Install},
    {u"Win32/Agent", u"rmagent", "RemoverAgent", RemoverAgent::Install},
    {u"Packed.Protector.C", u"rmprtctr", "RemoverProtector", RemoverProtector::Install},
    {nullptr, nullptr, nullptr, nullptr},
};

namespace {

constexpr CrtHandler kInitializers[] = {
    RemoverSality::InitDriverSignatureTable,
};

}  // namespace

const std::span<const CrtHandler> kRemoverStaticInitializers{kInitializers};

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
