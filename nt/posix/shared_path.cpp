// Paths kept as shared parts (shared_path.h).
#include "nt/posix/shared_path.h"

#include <vector>

namespace standin {

SharedPath::Part::Part(std::shared_ptr<const Part> above, std::u16string_view tail)
    : above(std::move(above)), tail(tail) {}

SharedPath::Part::~Part() {
    // The parts above that no one else holds go one after the other here,
    // each with nothing above it left, rather than each inside the
    // destructor of the part below it: a deep tree's chain would take a
    // stack frame per folder.
    std::shared_ptr<const Part> next = std::move(above);
    while (next != nullptr && next.use_count() == 1) {
        std::shared_ptr<const Part> up = std::move(next->above);
        next = std::move(up);
    }
}

SharedPath::SharedPath(std::u16string_view text)
    : part_(text.empty() ? nullptr : std::make_shared<const Part>(nullptr, text)) {}

SharedPath SharedPath::Below(std::u16string_view tail) const {
    return tail.empty() ? *this : SharedPath(std::make_shared<const Part>(part_, tail));
}

SharedPath SharedPath::Folder() const {
    if (part_ == nullptr) {
        return *this;
    }
    const size_t cut = part_->tail.rfind(u'\\');
    if (cut == std::u16string::npos) {
        return *this;
    }
    if (cut == 0) {
        return SharedPath(part_->above);
    }
    return SharedPath(std::make_shared<const Part>(
        part_->above, std::u16string_view(part_->tail).substr(0, cut)));
}

std::u16string SharedPath::Text() const {
    std::vector<const Part*> parts;
    size_t units = 0;
    for (const Part* part = part_.get(); part != nullptr; part = part->above.get()) {
        parts.push_back(part);
        units += part->tail.size();
    }
    std::u16string text;
    text.reserve(units);
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        text += (*part)->tail;
    }
    return text;
}

}  // namespace standin
