// A volume-relative NT path kept for messages, fault hooks and the file-id
// table: its last names beneath the path it was reached from, which it
// shares. A walk that holds every folder down a tree keeps one part per
// folder, not a whole path per folder: what it keeps grows with the depth,
// never with its square.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace standin {

class SharedPath {
public:
    SharedPath() = default;
    // A path of its own: "\WINDOWS\x.exe", or empty for a volume's root.
    explicit SharedPath(std::u16string_view text);

    // This path with `tail` ("\name", or several such) after it.
    SharedPath Below(std::u16string_view tail) const;
    // The path of its folder: without its last "\name".
    SharedPath Folder() const;
    // The whole text, made each time it is asked for.
    std::u16string Text() const;

private:
    struct Part {
        Part(std::shared_ptr<const Part> above, std::u16string_view tail);
        ~Part();
        Part(const Part&) = delete;
        Part& operator=(const Part&) = delete;
        // Taken by the destructor of the part below when it is the last to
        // hold it (see ~Part).
        mutable std::shared_ptr<const Part> above;
        std::u16string tail;
    };
    explicit SharedPath(std::shared_ptr<const Part> part) : part_(std::move(part)) {}
    std::shared_ptr<const Part> part_;
};

}  // namespace standin
