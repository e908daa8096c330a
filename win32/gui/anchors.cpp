// TAnchors over the dialog's windows; the arithmetic is W32AnchorFromFlags
// and W32AnchorTarget.
#include "win32/gui/window.h"

#include "native/crt.h"

namespace {

W32Rect RectOf(const RECT& r) {
    return {r.left, r.top, r.right, r.bottom};
}

// The client rectangle in screen coordinates.
RECT ClientOnScreen(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
    return client;
}

}  // namespace

TAnchors::~TAnchors() {
    while (first_ != nullptr) {
        Anchor* next = first_->next;
        CrtFree(first_);
        first_ = next;
    }
}

void TAnchors::AttachDialog(HWND dialog) {
    dialog_ = dialog;
    RECT window{};
    GetWindowRect(dialog, &window);
    size_ = {window.right - window.left, window.bottom - window.top};
}

bool TAnchors::AddAnchor(HWND control, uint32_t flags) {
    HWND parent = control != nullptr ? GetParent(control) : nullptr;
    if (!IsWindow(control) || !IsWindow(parent)) {
        OutputDebugStringA("Invalid window handle passed to TAnchors::AddAnchor\n");
        return false;
    }
    if (dialog_ == nullptr) {
        AttachDialog(parent);
    }
    auto* anchor = static_cast<Anchor*>(CrtAlloc(sizeof(Anchor)));
    if (anchor == nullptr) {
        return false;
    }
    RECT rect{};
    GetWindowRect(control, &rect);
    *anchor = {nullptr, control, W32AnchorFromFlags(flags, RectOf(ClientOnScreen(parent)), RectOf(rect))};
    (last_ != nullptr ? last_->next : first_) = anchor;
    last_ = anchor;
    return true;
}

bool TAnchors::Resize() {
    if (first_ == nullptr || !IsWindow(dialog_)) {
        return false;
    }
    const RECT client = ClientOnScreen(dialog_);
    int count = 0;
    for (Anchor* anchor = first_; anchor != nullptr; anchor = anchor->next) {
        ++count;
    }
    HDWP batch = BeginDeferWindowPos(count);
    for (Anchor* anchor = first_; anchor != nullptr && batch != nullptr; anchor = anchor->next) {
        if (!IsWindow(anchor->control) || GetParent(anchor->control) != dialog_) {
            continue;
        }
        RECT rect{};
        GetWindowRect(anchor->control, &rect);
        const W32Placement target =
            W32AnchorTarget(anchor->edges, client.right - client.left, client.bottom - client.top,
                            client.left, client.top, RectOf(rect));
        batch = DeferWindowPos(batch, anchor->control, nullptr, target.x, target.y, target.width,
                               target.height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return batch != nullptr && EndDeferWindowPos(batch);
}
