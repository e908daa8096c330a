// The host's mount table, read from /proc/self/mountinfo in one place, and
// the mounts of other accounts, which the machine does not enter.
#include "nt/posix/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "nt/posix/kernel.h"

namespace standin {
namespace {

// The table of a host with thousands of mounts is a few MiB; a longer one
// is read as far as this.
constexpr size_t kMostTableBytes = 64u << 20;

// mountinfo writes a space, tab, newline and backslash of a name as \ooo.
std::string Unescaped(std::string_view word) {
    std::string text;
    text.reserve(word.size());
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '\\' && i + 3 < word.size() && word[i + 1] >= '0' && word[i + 1] <= '3' &&
            word[i + 2] >= '0' && word[i + 2] <= '7' && word[i + 3] >= '0' && word[i + 3] <= '7') {
            text += static_cast<char>((word[i + 1] - '0') << 6 | (word[i + 2] - '0') << 3 |
                                      (word[i + 3] - '0'));
            i += 3;
        } else {
            text += word[i];
        }
    }
    return text;
}

bool ParseNumber(std::string_view text, uint64_t* out) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, *out);
    return !text.empty() && error == std::errc() && at == end;
}

// The account of `user_id=` among a FUSE mount's super options.
std::optional<uint32_t> FuseOwnerOf(std::string_view options) {
    while (!options.empty()) {
        const size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        if (option.starts_with("user_id=")) {
            uint64_t uid = 0;
            if (ParseNumber(option.substr(8), &uid) && uid <= UINT32_MAX) {
                return static_cast<uint32_t>(uid);
            }
            return std::nullopt;
        }
        options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
    }
    return std::nullopt;
}

constexpr char kTablePath[] = "/proc/self/mountinfo";

// The whole table, or an errno: a read that fails part way gives no table.
int ReadTableText(const Kernel& k, std::string* text) {
    if (!NT_SUCCESS(CheckFault(k, StandInOp::MountTable, u"\\proc\\self\\mountinfo", 0, 0))) {
        return EIO;
    }
    const int fd = k.mounts.file.get();
    if (lseek(fd, 0, SEEK_SET) != 0) {
        return errno;
    }
    char chunk[65536];
    while (text->size() < kMostTableBytes) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0) {
            break;
        }
        if (got < 0 && errno != EINTR) {
            return errno;
        }
        if (got > 0) {
            text->append(chunk, static_cast<size_t>(got));
        }
    }
    return 0;
}

// Reads the table again; where it cannot be read, the lines read before
// stay, only the mounts they name may be entered, and it is read again at
// the next ask: the kernel says a change once.
int ReadTable(const Kernel& k) {
    MountTable& table = k.mounts;
    std::string text;
    if (const int error = ReadTableText(k, &text); error != 0) {
        table.read = false;
        return error;
    }
    table.read = true;
    table.lines.clear();
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break;  // cut short: no line is taken in part
        }
        MountLine line;
        if (ParseMountLine(std::string_view(text).substr(at, end - at), &line)) {
            table.lines.push_back(std::move(line));
        }
        at = end + 1;
    }
    table.kinds.clear();
    for (const MountLine& mount : table.lines) {
        table.kinds.emplace_back(mount.id, IsForeignMount(mount) ? MountKind::Foreign
                                           : mount.fuse          ? MountKind::Fuse
                                                                 : MountKind::Kernel);
    }
    std::sort(table.kinds.begin(), table.kinds.end());
    return 0;
}

// Whether the table as last read has the mount `id`, and its kind.
bool FindKind(const MountTable& table, uint64_t id, MountKind* kind) {
    const auto found = std::lower_bound(table.kinds.begin(), table.kinds.end(), id,
                                        [](const std::pair<uint64_t, MountKind>& row,
                                           uint64_t wanted) { return row.first < wanted; });
    if (found == table.kinds.end() || found->first != id) {
        return false;
    }
    *kind = found->second;
    return true;
}

}  // namespace

bool ParseMountLine(std::string_view line, MountLine* out) {
    std::vector<std::string_view> words;
    while (true) {
        const size_t space = line.find(' ');
        words.push_back(line.substr(0, space));
        if (space == std::string_view::npos) {
            break;
        }
        line.remove_prefix(space + 1);
    }
    size_t dash = 6;
    while (dash < words.size() && words[dash] != "-") {
        ++dash;
    }
    uint64_t major_number = 0;
    uint64_t minor_number = 0;
    MountLine mount;
    if (dash + 4 != words.size() || !ParseNumber(words[0], &mount.id) ||
        !ParseNumber(words[1], &mount.parent)) {
        return false;
    }
    const size_t colon = words[2].find(':');
    if (colon == std::string_view::npos || !ParseNumber(words[2].substr(0, colon), &major_number) ||
        !ParseNumber(words[2].substr(colon + 1), &minor_number) || major_number > UINT32_MAX ||
        minor_number > UINT32_MAX) {
        return false;
    }
    mount.dev = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
    mount.root = Unescaped(words[3]);
    mount.point = Unescaped(words[4]);
    mount.type = Unescaped(words[dash + 1]);
    mount.source = Unescaped(words[dash + 2]);
    mount.super_options = Unescaped(words[dash + 3]);
    mount.fuse = mount.type == "fuse" || mount.type == "fuseblk" || mount.type.starts_with("fuse.");
    if (mount.fuse) {
        mount.fuse_owner = FuseOwnerOf(mount.super_options);
    }
    if (mount.point.empty() || mount.point[0] != '/') {
        return false;
    }
    *out = std::move(mount);
    return true;
}

bool ReadMountTable(const Kernel& k) {
    MountTable& table = k.mounts;
    struct statx root {};
    table.ids_in_stat =
        statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &root) == 0 && (root.stx_mask & STATX_MNT_ID) != 0;
    table.file.reset(open(kTablePath, O_RDONLY | O_CLOEXEC));
    const int error = table.file.valid() ? ReadTable(k) : errno;
    if (error != 0) {
        table.refusal = std::string(kTablePath) + ": " + std::strerror(error);
        table.file.reset();
    }
    return error == 0;
}

const std::vector<MountLine>& CurrentMounts(const Kernel& k) {
    MountTable& table = k.mounts;
    pollfd watch{table.file.get(), POLLPRI, 0};
    if (table.file.valid() &&
        (!table.read || (poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0))) {
        ReadTable(k);
    }
    return table.lines;
}

const MountLine* MountById(const Kernel& k, uint64_t id) {
    for (const MountLine& mount : k.mounts.lines) {
        if (mount.id == id) {
            return &mount;
        }
    }
    return nullptr;
}

bool IsForeignMount(const MountLine& mount) {
    return mount.fuse && mount.fuse_owner != geteuid();
}

MountKind KindOfMount(const Kernel& k, uint64_t id) {
    MountKind kind = MountKind::Foreign;
    if (!FindKind(k.mounts, id, &kind)) {
        CurrentMounts(k);
        FindKind(k.mounts, id, &kind);
    }
    return kind;
}

bool UnderForeignMount(const Kernel& k, std::string_view path) {
    for (const MountLine& mount : CurrentMounts(k)) {
        const std::string_view point = mount.point;
        if (IsForeignMount(mount) && path.starts_with(point) &&
            (path.size() == point.size() || point == "/" || path[point.size()] == '/')) {
            return true;
        }
    }
    return false;
}

bool MountIdOfHeld(int fd, uint64_t* id) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    const UniqueFd info(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info.valid()) {
        return false;
    }
    char text[4096];
    ssize_t got = 0;
    do {
        got = read(info.get(), text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return false;
    }
    const std::string_view lines(text, static_cast<size_t>(got));
    constexpr std::string_view kField = "mnt_id:";
    size_t at = lines.starts_with(kField) ? 0 : lines.find("\nmnt_id:");
    if (at == std::string_view::npos) {
        return false;
    }
    at += at == 0 ? kField.size() : kField.size() + 1;
    const size_t end = lines.find('\n', at);
    std::string_view value = lines.substr(at, end == std::string_view::npos ? end : end - at);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    return ParseNumber(value, id);
}

}  // namespace standin
