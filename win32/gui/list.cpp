// The result list's rules that need no window: what a status counts and the
// saved list's text.
#include "native/crt.h"
#include "remover/path.h"
#include "win32/gui.h"

GuiCount GuiCountStatus(int32_t status, uint32_t counted) {
    GuiCount count{};
    count.counted = counted;
    switch (status) {
    case TaskStatusOk:
    case TaskStatusScanning:
        if (counted == 0) {
            count.add[status == TaskStatusOk ? GuiCounterClean : GuiCounterScanned] = 1;
        }
        break;
    case TaskStatusCantOpen:
    case TaskStatusCorrupt:
        count.counted = 1;
        break;
    case TaskStatusInfected:
    case TaskStatusInfectedCantClean:
    case TaskStatusCantClean:
        count.add[GuiCounterInfected] = 1;
        count.add[GuiCounterNotCleaned] = 1;
        count.counted = 1;
        break;
    case TaskStatusCleaned:
        count.add[GuiCounterInfected] = 1;
        count.add[GuiCounterCleaned] = 1;
        count.counted = 1;
        break;
    case TaskStatusDeleted:
        count.add[GuiCounterInfected] = 1;
        count.add[GuiCounterDeleted] = 1;
        count.counted = 1;
        break;
    default:
        break;
    }
    return count;
}

namespace {

constexpr size_t kHeaderUnits = 96;  // each header line without the virus name

}  // namespace

char16_t* GuiFormatSavedList(const char16_t* virusName, const GuiDate& date,
                             const GuiListReader& rows) {
    const size_t lineUnits = kGuiSavedNameUnits + kGuiSavedStatusUnits + 4;
    const size_t capacity = 2 * kHeaderUnits + TextLength(virusName) + rows.count * lineUnits + 1;
    auto* text = static_cast<char16_t*>(CrtAlloc(capacity * sizeof(char16_t)));
    if (text == nullptr) {
        return nullptr;
    }
    size_t used = 0;
    FormatText(text, capacity, u"============ Remover for %s ===============\r\n", virusName);
    used = TextLength(text);
    FormatText(text + used, capacity - used, u"Date: %02u.%02u.%04u %02u:%02u\r\n", date.day,
               date.month, date.year, date.hour, date.minute);
    used += TextLength(text + used);
    for (uint32_t row = 0; row < rows.count; ++row) {
        char16_t name[kGuiSavedNameUnits] = {};
        char16_t status[kGuiSavedStatusUnits] = {};
        rows.read(rows.context, row, name, status);
        name[kGuiSavedNameUnits - 1] = 0;
        status[kGuiSavedStatusUnits - 1] = 0;
        FormatText(text + used, capacity - used, u"%s; %s\r\n", name, status);
        used += TextLength(text + used);
    }
    return text;
}
