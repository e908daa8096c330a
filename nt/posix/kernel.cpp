#include "nt/posix/kernel.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "nt/object.h"
#include "nt/posix/device.h"
#include "nt/posix/host.h"
#include "nt/posix/names.h"
#include "nt/posix/registry.h"

namespace standin {
namespace {

// Links followed while resolving one object name.
constexpr int kMaxNameHops = 32;

// \??\UNC: the machine has no network, so every share is out of reach.
NTSTATUS CreateOnNetwork(Kernel&, Object*, std::u16string_view, const CreateRequest&) {
    return STATUS_BAD_NETWORK_PATH;
}

void DestroyPlain(Kernel&, Object* object) {
    delete object;
}

const ObjectType kNetworkType = {u"Network", DestroyPlain, CreateOnNetwork, nullptr};

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return home;
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

}  // namespace

std::string HostWorkingFolder() {
    std::string folder(4096, '\0');
    while (getcwd(folder.data(), folder.size()) == nullptr) {
        if (errno != ERANGE || folder.size() > (1u << 20)) {
            return "/";
        }
        folder.resize(folder.size() * 2);
    }
    folder.resize(folder.find('\0'));
    return folder;
}

namespace {

std::string Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(Trim(text.substr(at, end - at)));
        at = end + 1;
    }
    return lines;
}

// Whether `value` is a number: with `fraction`, one strtod takes whole, from
// 0 to 1,000,000; otherwise digits alone, of any size.
bool IsNumber(std::string_view value, bool fraction) {
    const std::string text(value);
    if (text.empty() ||
        text.find_first_not_of(fraction ? "0123456789." : "0123456789") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    return !fraction || (*end == '\0' && number <= 1e6);
}

// The settings the machine takes, and the values of each.
struct SettingRow {
    std::string_view name;
    std::string_view first;  // the values it takes, where there are two
    std::string_view second;
    bool fraction;       // without values: a number of bytes, or with a fraction
    const char* values;  // what it takes, as said of a value it does not
};
constexpr SettingRow kSettings[] = {
    {"delay-scale", "", "", true, "a number from 0 to 1000000"},
    {"extended-attributes", "on", "off", false, "on or off"},
    {"free-space", "", "", false, "a number of bytes"},
    {"keyboard", "on", "hidden", false, "on or hidden"},
    {"rename-flags", "on", "refused", false, "on or refused"},
    {"user", "auto", "plain", false, "auto or plain"},
};

// Why a "name = value" line is not taken; empty when it is.
std::string WhyNotTaken(const Kernel& k, std::string_view name, std::string_view value) {
    const SettingRow* row = nullptr;
    for (const SettingRow& candidate : kSettings) {
        row = candidate.name == name ? &candidate : row;
    }
    if (row == nullptr) {
        return "the machine has no setting of that name";
    }
    for (const auto& [key, taken] : k.settings) {
        if (key == name) {
            return "an earlier line sets it";
        }
    }
    if (value.find('#') != std::string_view::npos) {
        // The value meant is not guessed: a comment is a line of its own.
        return "a # after its value (a comment is a line of its own)";
    }
    const bool takes = row->first.empty() ? IsNumber(value, row->fraction)
                                          : value == row->first || value == row->second;
    return takes ? std::string() : std::string("its value is not ") + row->values;
}

// "name = value" lines; '#' starts a comment line. Every other line is
// said on stderr with its number and why, and its setting keeps its
// default.
void ReadSettings(Kernel& k, std::string_view text) {
    size_t number = 0;
    for (const std::string& line : Lines(text)) {
        ++number;
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string name =
            equals == std::string::npos ? "" : Trim(std::string_view(line).substr(0, equals));
        const std::string value =
            equals == std::string::npos ? "" : Trim(std::string_view(line).substr(equals + 1));
        const std::string why = equals == std::string::npos ? "it is not a name = value line"
                                                            : WhyNotTaken(k, name, value);
        if (!why.empty()) {
            std::fprintf(stderr, "scourex: settings line %zu is not taken: %s: %s\n", number,
                         ShownHostText(line).c_str(), why.c_str());
            continue;
        }
        k.settings.emplace_back(name, value);
    }
    k.use_extended_attributes = Setting(k, "extended-attributes", "on") != "off";
    k.rename_flags = Setting(k, "rename-flags", "on") != "refused";
    // A test facility: 0 makes every delay and time-out end at once.
    k.delay_scale = std::strtod(std::string(Setting(k, "delay-scale", "1")).c_str(), nullptr);
}

// A line of `drives` that names a drive and its folder.
struct DriveLine {
    char letter = 0;
    std::string folder;  // once held, as the walk reached it
    size_t number = 0;   // the line's, from 1
    UniqueFd held;       // the folder, once held
};

// A line that maps nothing is said, as the machine folder's refusals are.
void SayUnmapped(const DriveLine& line, std::string_view shown, const std::string& why) {
    std::fprintf(stderr, "scourex: drive %c: is not mapped (drives line %zu): %s: %s\n",
                 line.letter, line.number, ShownHostText(shown).c_str(), why.c_str());
}

// Why a line that names a drive letter maps nothing before its folder is
// looked for; empty when nothing is wrong with it.
std::string WhyNotMapped(const DriveLine& line, const std::vector<DriveLine>& drives) {
    const std::string& folder = line.folder;
    if (line.letter == 'C') {
        return "C: is the machine's own drive, in its folder";
    }
    if (line.letter == 'Z') {
        return "Z: is the host's /, which no line maps";
    }
    if (folder.empty()) {
        return "the line names no folder";
    }
    if (folder[0] == '"' || folder[0] == '\'') {
        return "the folder is quoted: a line names it as it is, without quotes";
    }
    if (folder[0] != '/') {
        return "the folder is not named from / (a relative path)";
    }
    // A folder may hold a '#', but a line that goes on with one after a
    // space reads as a comment: the folder it means is not guessed.
    if (folder.find(" #") != std::string::npos || folder.find("\t#") != std::string::npos) {
        return "a '#' follows the folder: a comment is a line of its own";
    }
    for (const DriveLine& earlier : drives) {
        if (earlier.letter == line.letter) {
            return "line " + std::to_string(earlier.number) + " maps " + line.letter + ": already";
        }
    }
    return {};
}

// "D: /srv/share" lines map further drive letters; C: and Z: are fixed.
// `#` starts a comment line. A line's folder is held as it is read, so
// that every line that maps nothing is said in the order of the lines.
std::vector<DriveLine> ReadDrives(std::string_view text,
                                  const std::function<bool(DriveLine*)>& hold) {
    std::vector<DriveLine> drives;
    size_t number = 0;
    for (const std::string& line : Lines(text)) {
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        if (line.size() < 2 || line[1] != ':' || letter < 'A' || letter > 'Z') {
            std::fprintf(stderr,
                         "scourex: drives line %zu maps no drive: %s: it does not start with a "
                         "drive letter and a colon\n",
                         number, ShownHostText(line).c_str());
            continue;
        }
        DriveLine drive{letter, Trim(std::string_view(line).substr(2)), number};
        if (const std::string why = WhyNotMapped(drive, drives); !why.empty()) {
            SayUnmapped(drive, drive.folder, why);
            continue;
        }
        // A letter is the first line's that names it, whether it maps it.
        drives.push_back(std::move(drive));
        if (!hold(&drives.back())) {
            drives.back().folder.clear();
        }
    }
    std::erase_if(drives, [](const DriveLine& drive) { return drive.folder.empty(); });
    std::sort(drives.begin(), drives.end(),
              [](const DriveLine& a, const DriveLine& b) { return a.letter < b.letter; });
    return drives;
}

void AddHidden(Kernel& k, int dir, const char* path, bool own_device, uint64_t root_device) {
    HostStat st;
    if (StatAt(dir, path, true, &st) != 0) {
        return;
    }
    k.hidden.folders.emplace_back(st.dev, st.ino);
    if (own_device && st.dev != root_device) {
        k.hidden.devices.push_back(st.dev);
    }
}

// Opens a folder of the machine folder, once: the folder named itself,
// never a link's target (ELOOP).
UniqueFd OpenNamedFolder(int dir, const char* name) {
    UniqueFd fd(openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOTDIR) {
        HostStat st;
        errno = StatAt(dir, name, false, &st) == 0 && st.kind == HostKind::Link ? ELOOP : ENOTDIR;
    }
    return fd;
}

std::string FolderError(int error) {
    return error == EINVAL ? "it does not end with the folder's name" : HostErrorText(error);
}

// The set-up's own files are a few lines each.
constexpr size_t kMostMachineFileBytes = 1u << 20;

// What the set-up reads of the machine folder, each part checked on the
// descriptor it came from before any of it is used.
struct MachineFolder {
    UniqueFd folder;  // O_PATH
    std::string path;
    std::string settings;
    std::string drives;
    std::string refusal;  // "PATH: reason" when the folder is not used
};

bool Refuse(MachineFolder* machine, const std::string& path, const std::string& why) {
    machine->refusal = ShownHostText(path) + ": " + why;
    machine->folder.reset();
    return false;
}

// The machine folder as named: SCOUREX_ROOT, else ~/.scourex, made absolute.
std::string NamedMachineFolder() {
    const char* variable = std::getenv("SCOUREX_ROOT");
    std::string named = variable != nullptr && variable[0] != '\0' ? std::string(variable)
                                                                   : HomeFolder() + "/.scourex";
    if (named[0] != '/') {
        named = HostWorkingFolder() + "/" + named;
    }
    while (named.size() > 1 && named.back() == '/') {
        named.pop_back();
    }
    return named;
}

// Holds the machine folder: walked from "/" one name at a time beneath the
// folder reached, never through a link, each folder checked on its own
// descriptor as it is reached; what is missing is made (the machine folder
// 0700, the folders above it 0755), as mkdir -p would.
bool HoldMachineFolder(const Kernel& k, MachineFolder* machine) {
    const std::string named = NamedMachineFolder();
    std::string path;
    if (!WalkedHostPath(named, &path)) {
        return Refuse(machine, named, FolderError(EINVAL));
    }
    machine->folder.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string reached = "/";
    size_t at = 1;
    HostStat st;
    int error = machine->folder.valid() ? StatFd(machine->folder.get(), &st) : errno;
    while (true) {
        if (error != 0) {
            return Refuse(machine, reached, HostErrorText(error));
        }
        const bool last = at > path.size();
        if (const std::string why = WhyUntrusted(st, true, !last); !why.empty()) {
            return Refuse(machine, reached, why);
        }
        if (last) {
            machine->path = path.empty() ? "/" : path;
            return true;
        }
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        reached = path.substr(0, end);
        const int dir = machine->folder.get();
        UniqueFd next(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid() && errno == ENOENT &&
            (mkdirat(dir, name.c_str(), end == path.size() ? 0700 : 0755) == 0 ||
             errno == EEXIST)) {
            next.reset(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next.valid()) {
            return Refuse(machine, reached, HostErrorText(errno));
        }
        error = HeldState(k, next.get(), &st);
        machine->folder = std::move(next);
        at = end + 1;
    }
}

// An entry of the held machine folder the machine trusts: a file's text is
// read into `text` (null: checked only) from the descriptor checked. A
// missing entry is empty.
bool CheckEntry(MachineFolder* machine, const char* name, bool folder, std::string* text) {
    const std::string path = machine->path + "/" + name;
    const int flags = folder ? O_PATH | O_NOFOLLOW | O_CLOEXEC
                             : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const UniqueFd fd(openat(machine->folder.get(), name, flags));
    HostStat st;
    if (!fd.valid()) {
        return errno == ENOENT || Refuse(machine, path, HostErrorText(errno));
    }
    if (const int error = StatFd(fd.get(), &st); error != 0) {
        return Refuse(machine, path, HostErrorText(error));
    }
    if (const std::string why = WhyUntrusted(st, folder, false); !why.empty()) {
        return Refuse(machine, path, why);
    }
    if (folder || text == nullptr) {
        return true;  // checked only: read where it is used
    }
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd.get(), chunk, sizeof chunk)) > 0 &&
           text->size() + static_cast<size_t>(got) <= kMostMachineFileBytes) {
        text->append(chunk, static_cast<size_t>(got));
    }
    return got == 0 ||
           Refuse(machine, path, got < 0 ? HostErrorText(errno) : "it is larger than 1 MiB");
}

// The machine folder, its settings and drives, or why it is not used: it
// and the folders on its way, the files the set-up reads (and the shield's,
// read at its calls) and the stand-in's own folders must be the account's.
MachineFolder OpenMachine(const Kernel& k) {
    MachineFolder machine;
    if (!HoldMachineFolder(k, &machine)) {
        return machine;
    }
    const struct {
        const char* name;
        bool folder;
        std::string* text;
    } entries[] = {{"settings", false, &machine.settings},
                   {"drives", false, &machine.drives},
                   {"shield", false, nullptr},
                   {"registry", true, nullptr},
                   {"metadata", true, nullptr}};
    for (const auto& entry : entries) {
        if (!CheckEntry(&machine, entry.name, entry.folder, entry.text)) {
            break;
        }
    }
    return machine;
}

// Where the host says an open folder is, for link texts that name it so.
std::string ResolvedPath(const Kernel& k, int fd, const std::string& named) {
    std::string path;
    if (k.proc_fd_paths) {
        path.assign(PATH_MAX, '\0');
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), path.data(), path.size());
        if (length > 0 && static_cast<size_t>(length) < path.size() && path[0] == '/') {
            path.resize(static_cast<size_t>(length));
            return path;
        }
    }
    path.clear();
    if (char* real = realpath(named.c_str(), nullptr); real != nullptr) {
        path = real;
        std::free(real);
    }
    return path;
}

void AddLink(Kernel& k, std::u16string name, std::u16string target, bool unlisted) {
    auto* link = new SymbolicLink;
    link->name = std::move(name);
    link->target = std::move(target);
    link->unlisted = unlisted;
    InsertName(k, link);
}

void AddVolume(Kernel& k, std::u16string device, std::string host_root, UniqueFd folder,
               char16_t letter) {
    auto* volume = new Volume;
    volume->name = std::move(device);
    if (folder.valid()) {
        volume->real_root = ResolvedPath(k, folder.get(), host_root);
        HostStat st;
        volume->visible = StatFd(folder.get(), &st) == 0 && !IsHidden(k, st);
        if (volume->visible && KeepsNoNtfsValues(k, folder.get())) {
            k.plain_devices.push_back(st.dev);
        }
        if (volume->visible) {
            k.drive_disks.try_emplace(st.dev);
        }
    }
    volume->host_root = std::move(host_root);
    volume->folder = std::move(folder);
    volume->letter = letter;
    InsertName(k, volume);
}

// Drive C: in the machine folder, with the folders Windows has, made when
// missing without following a link that stands in their place.
UniqueFd OpenDriveC(const Kernel& k) {
    if (k.root_fd < 0) {
        return UniqueFd();
    }
    mkdirat(k.root_fd, "drive_c", 0755);
    UniqueFd drive = OpenNamedFolder(k.root_fd, "drive_c");
    if (!drive.valid()) {
        std::fprintf(stderr, "scourex: drive C: is not mapped: %s: %s\n",
                     ShownHostText(k.root + "/drive_c").c_str(), FolderError(errno).c_str());
        return drive;
    }
    mkdirat(drive.get(), "WINDOWS", 0755);
    const UniqueFd windows(
        openat(drive.get(), "WINDOWS", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (windows.valid()) {
        mkdirat(windows.get(), "system32", 0755);
        mkdirat(windows.get(), "Temp", 0755);
    }
    return drive;
}

// What the stand-in keeps of a file of a disk that numbers its files anew
// lives with the file held, a descriptor each: the run may hold as many
// as the host lets it, not the few its soft limit gives.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// `say_refusal`: a folder that is not used is said on stderr; a program
// that asks first (StandInMachineFolderRefusal) says it itself.
void SetUp(Kernel& k, bool say_refusal) {
    ReserveStandardDescriptors();
    RaiseDescriptorLimit();
    // The machine folder and every drive's folder are opened here, once:
    // each name the machine uses is found from these descriptors. Without
    // the mount table, no mount of another account could be told from the
    // rest: nothing is held.
    MachineFolder machine;
    if (!ReadMountTable(k)) {
        machine.refusal = k.mounts.refusal;
        if (say_refusal) {
            std::fprintf(stderr, "scourex: the host's mount table cannot be read: %s\n",
                         machine.refusal.c_str());
        }
    } else {
        machine = OpenMachine(k);
    }
    if (machine.folder.valid()) {
        k.root = machine.path;
        k.root_fd = machine.folder.release();
    } else {
        k.root_refusal = machine.refusal;
        if (say_refusal && k.mounts.refusal.empty()) {
            std::fprintf(stderr, "scourex: the machine folder is not used: %s\n",
                         machine.refusal.c_str());
        }
    }
    ReadSettings(k, machine.settings);
    k.proc_fd_paths = access("/proc/self/fd", X_OK) == 0;
    RemoveStaleMetadata(k);

    HostStat top;
    const uint64_t root_device = StatAt(AT_FDCWD, "/", true, &top) == 0 ? top.dev : 0;
    AddHidden(k, AT_FDCWD, "/proc", true, root_device);
    AddHidden(k, AT_FDCWD, "/sys", true, root_device);
    AddHidden(k, AT_FDCWD, "/dev", true, root_device);
    if (k.root_fd >= 0) {
        AddHidden(k, k.root_fd, "", false, root_device);
    }

    AddVolume(k, u"\\Device\\HarddiskVolume1", k.root.empty() ? "" : k.root + "/drive_c",
              OpenDriveC(k), u'C');
    AddLink(k, u"\\??\\C:", u"\\Device\\HarddiskVolume1", false);
    AddLink(k, u"\\SystemRoot", u"\\Device\\HarddiskVolume1\\WINDOWS", false);
    if (!k.root.empty()) {
        // A drive is the folder named, never where a link on the way
        // leads, nor a mount of another account or a folder in one: its
        // daemon is that account's, and may hold any run that asks it.
        const auto hold = [&k](DriveLine* line) {
            std::string reached;
            UniqueFd opened = OpenHostFolder(k, line->folder, &reached);
            if (!opened.valid()) {
                SayUnmapped(*line, reached, FolderError(errno));
                return false;
            }
            // Named as the line names it, its "." and ".." taken by the text.
            line->folder = std::move(reached);
            line->held = std::move(opened);
            return true;
        };
        int number = 2;
        for (DriveLine& line : ReadDrives(machine.drives, hold)) {
            std::u16string device = u"\\Device\\HarddiskVolume";
            for (const char digit : std::to_string(number++)) {
                device.push_back(static_cast<char16_t>(digit));
            }
            const auto letter = static_cast<char16_t>(line.letter);
            AddLink(k, std::u16string(u"\\??\\") + letter + u":", device, false);
            AddVolume(k, std::move(device), std::move(line.folder), std::move(line.held), letter);
        }
    }
    AddVolume(k, u"\\Device\\HostFileSystem", "/",
              UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), u'Z');
    AddLink(k, u"\\??\\Z:", u"\\Device\\HostFileSystem", true);
    auto* network = new Object(&kNetworkType);
    network->name = u"\\??\\UNC";
    InsertName(k, network);
    AddRegistryObject(k);
    AddKeyboardDevices(k);
    AddShieldDevice(k);

    // Root holds an administrator's token unless told to act as a plain user.
    k.token = MakeToken(geteuid() == 0 && Setting(k, "user", "auto") != "plain", geteuid());
    k.next_luid = (static_cast<uint64_t>(getpid()) << 32) | 0x10000;
    const RTL_USER_PROCESS_PARAMETERS* parameters = NtCurrentPeb()->ProcessParameters;
    if (parameters->CurrentDirectoryPath.Length == 0) {
        std::u16string dos;
        if (!HostPathToDos(k, HostWorkingFolder(), &dos)) {
            dos = u"C:\\";
        }
        SetCurrentDirectoryText(dos);
    }
    k.ready = true;
}

}  // namespace

std::u16string CanonicalName(std::u16string_view path) {
    for (const std::u16string_view alias :
         {std::u16string_view(u"\\DosDevices"), std::u16string_view(u"\\GLOBAL??")}) {
        if (path.size() >= alias.size() &&
            NamesEqualIgnoringCase(path.substr(0, alias.size()), alias) &&
            (path.size() == alias.size() || path[alias.size()] == '\\')) {
            return std::u16string(u"\\??") + std::u16string(path.substr(alias.size()));
        }
    }
    return std::u16string(path);
}

namespace {

// What a name that no object answers gives: a missing last name in a known
// object folder, else a missing path.
NTSTATUS MissingNameStatus(std::u16string_view path) {
    const size_t last = path.rfind('\\');
    const std::u16string_view folder = path.substr(0, last);
    if (folder.empty() || NamesEqualIgnoringCase(folder, u"\\??") ||
        NamesEqualIgnoringCase(folder, u"\\Device")) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

}  // namespace

SymbolicLink::SymbolicLink() : Object(&kSymbolicLinkType) {}

Kernel& TheKernel() {
    static Kernel kernel;
    return kernel;
}

KernelLock::KernelLock() : k(TheKernel()), guard_(k.mutex) {
    if (!k.ready) {
        SetUp(k, true);
    }
}

std::string_view Setting(const Kernel& k, std::string_view name, std::string_view fallback) {
    for (const auto& [key, value] : k.settings) {
        if (key == name) {
            return value;
        }
    }
    return fallback;
}

NTSTATUS InsertHandle(Kernel& k, Object* object, ACCESS_MASK access, HANDLE* handle) {
    uint32_t index = 0;
    if (!k.free_handles.empty()) {
        index = k.free_handles.back();
        k.free_handles.pop_back();
        k.handles[index] = {object, access};
    } else if (k.handles.size() < kMaxHandles) {
        index = static_cast<uint32_t>(k.handles.size());
        k.handles.push_back({object, access});
    } else {
        Dereference(k, object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(4) * (index + 1));
    return STATUS_SUCCESS;
}

NTSTATUS LookupHandle(Kernel& k, HANDLE handle, const ObjectType* type, Object** object,
                      ACCESS_MASK* access) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || value / 4 > k.handles.size()) {
        return STATUS_INVALID_HANDLE;
    }
    const HandleEntry& entry = k.handles[value / 4 - 1];
    if (entry.object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (type != nullptr && entry.object->type != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *object = entry.object;
    if (access != nullptr) {
        *access = entry.access;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CloseHandle(Kernel& k, HANDLE handle) {
    Object* object = nullptr;
    if (const NTSTATUS status = LookupHandle(k, handle, nullptr, &object, nullptr);
        !NT_SUCCESS(status)) {
        return status;
    }
    const uint32_t index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) / 4 - 1);
    k.handles[index] = {nullptr, 0};
    k.free_handles.push_back(index);
    Dereference(k, object);
    return STATUS_SUCCESS;
}

void Reference(Object* object) {
    ++object->references;
}

void Dereference(Kernel& k, Object* object) {
    if (--object->references != 0) {
        return;
    }
    if (!object->name.empty()) {
        RemoveName(k, object);
    }
    object->type->destroy(k, object);
}

NTSTATUS InsertName(Kernel& k, Object* object) {
    for (const Object* named : k.names) {
        if (NamesEqualIgnoringCase(named->name, object->name)) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    k.names.push_back(object);
    return STATUS_SUCCESS;
}

void RemoveName(Kernel& k, Object* object) {
    k.names.erase(std::remove(k.names.begin(), k.names.end(), object), k.names.end());
}

NTSTATUS ResolveName(Kernel& k, std::u16string_view path, bool open_link, Resolved* out) {
    if (path.empty() || path.front() != '\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    std::u16string current = CanonicalName(path);
    for (int hop = 0; hop <= kMaxNameHops; ++hop) {
        Object* best = nullptr;
        for (Object* named : k.names) {
            const std::u16string& name = named->name;
            if (name.size() > current.size() ||
                (best != nullptr && name.size() <= best->name.size())) {
                continue;
            }
            if ((current.size() == name.size() || current[name.size()] == '\\') &&
                NamesEqualIgnoringCase(std::u16string_view(current).substr(0, name.size()), name)) {
                best = named;
            }
        }
        if (best == nullptr) {
            return MissingNameStatus(current);
        }
        std::u16string remainder = current.substr(best->name.size());
        if (best->type == &kSymbolicLinkType && !(open_link && remainder.empty())) {
            current = CanonicalName(static_cast<SymbolicLink*>(best)->target + remainder);
            continue;
        }
        out->object = best;
        out->remainder = std::move(remainder);
        return STATUS_SUCCESS;
    }
    return STATUS_REPARSE_POINT_NOT_RESOLVED;
}

NTSTATUS ObjectNameOf(const OBJECT_ATTRIBUTES* attributes, std::u16string_view* name) {
    if (attributes->Length != sizeof(OBJECT_ATTRIBUTES)) {
        return STATUS_INVALID_PARAMETER;
    }
    const UNICODE_STRING* text = attributes->ObjectName;
    if (text == nullptr || text->Length % 2 != 0 ||
        (text->Length != 0 && text->Buffer == nullptr)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    *name = std::u16string_view(text->Buffer, text->Length / 2);
    return STATUS_SUCCESS;
}

NTSTATUS CheckFault(const Kernel& k, StandInOp op, std::u16string_view path, ACCESS_MASK access,
                    ULONG detail) {
    if (k.fault_hook == nullptr) {
        return STATUS_SUCCESS;
    }
    return k.fault_hook(k.fault_context, StandInFaultEvent{op, path, access, detail});
}

}  // namespace standin

using namespace standin;

void StandInSetFaultHook(StandInFaultHook hook, void* context) {
    Kernel& k = TheKernel();
    std::lock_guard<std::mutex> guard(k.mutex);
    k.fault_hook = hook;
    k.fault_context = context;
}

size_t StandInRestart() {
    Kernel& k = TheKernel();
    std::lock_guard<std::mutex> guard(k.mutex);
    size_t open = 0;
    for (size_t index = 0; index < k.handles.size(); ++index) {
        if (k.handles[index].object != nullptr) {
            ++open;
            CloseHandle(k, reinterpret_cast<HANDLE>(4 * (index + 1)));
        }
    }
    const std::vector<Object*> named = std::move(k.names);
    k.names.clear();
    for (Object* object : named) {
        object->name.clear();
        object->type->destroy(k, object);
    }
    k.handles.clear();
    k.free_handles.clear();
    k.nodes.clear();
    k.held_data.clear();
    k.ids.clear();
    k.id_order.clear();
    k.settings.clear();
    k.registry.reset();
    DropPendingIo(k, nullptr);
    k.delay_scale = 1.0;
    k.hidden = {};
    k.plain_devices.clear();
    k.volume_identities.clear();
    k.drive_disks.clear();
    k.mounts = MountTable{};
    k.root.clear();
    k.root_refusal.clear();
    if (k.root_fd >= 0) {
        close(k.root_fd);
        k.root_fd = -1;
    }
    k.ready = false;
    SetCurrentDirectoryText(u"");
    return open;
}

std::string StandInRootPath() {
    KernelLock lock;
    return lock.k.root;
}

std::string StandInMountTableRefusal() {
    Kernel& k = TheKernel();
    std::lock_guard<std::mutex> guard(k.mutex);
    if (!k.ready) {
        SetUp(k, false);
    }
    return k.mounts.refusal;
}

std::string StandInMachineFolderRefusal() {
    Kernel& k = TheKernel();
    std::lock_guard<std::mutex> guard(k.mutex);
    if (!k.ready) {
        SetUp(k, false);
    }
    return k.root_refusal;
}

NTSTATUS NTAPI NtAllocateLocallyUniqueId(LUID* luid) {
    if (luid == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    KernelLock lock;
    const uint64_t value = lock.k.next_luid++;
    luid->LowPart = static_cast<ULONG>(value);
    luid->HighPart = static_cast<LONG>(value >> 32);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NtClose(HANDLE handle) {
    KernelLock lock;
    return CloseHandle(lock.k, handle);
}
