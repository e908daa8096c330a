// Test helpers for the POSIX stand-in machine: a temporary SCOUREX_ROOT per
// test, and short forms of the NT calls the tests make again and again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "nt/file.h"
#include "nt/nt.h"
#include "nt/posix/standin.h"
#include "nt/registry.h"

namespace testing {
class TestEventListener;
}

namespace scx_test {

// Creates an empty machine folder, points SCOUREX_ROOT at it and restarts the
// stand-in; on destruction reports handles left open as a test failure,
// removes the fault hook and the folder, and restores SCOUREX_ROOT.
class TempStandInRoot {
public:
    TempStandInRoot();
    ~TempStandInRoot();
    TempStandInRoot(const TempStandInRoot&) = delete;
    TempStandInRoot& operator=(const TempStandInRoot&) = delete;

    const std::string& path() const { return path_; }
    // Host folder of C:.
    std::string DriveC() const { return path_ + "/drive_c"; }
    // Writes a file of the machine folder (settings, drives) and restarts the
    // stand-in so that it is read.
    void WriteMachineFile(const std::string& name, const std::string& content);
    // Adds registry text ("SCOUREX REGISTRY 1" and key sections) to the machine.
    void ImportRegistry(const std::string& text);
    // Installs the shield's test device (`config`: the shield file's lines)
    // and restarts the machine; ShieldLog() gives the calls it recorded.
    void EnableShield(const std::string& config = "");
    std::string ShieldLog() const;

private:
    std::string path_;
    std::string saved_root_;
    bool had_root_ = false;
};

// A scratch host folder outside the machine (for Z: and mapped drives).
class TempHostFolder {
public:
    TempHostFolder();
    ~TempHostFolder();
    TempHostFolder(const TempHostFolder&) = delete;
    TempHostFolder& operator=(const TempHostFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void WriteHostFile(const std::string& path, std::string_view content);
std::string ReadHostFile(const std::string& path);
bool HostPathExists(const std::string& path);

// What the machine could change of a host file besides its bytes: its mode,
// its last access and write times and its extended attributes (name and value).
struct HostFileState {
    uint32_t mode = 0;
    int64_t access_ns = 0;
    int64_t write_ns = 0;
    std::map<std::string, std::string> attributes;
    bool operator==(const HostFileState&) const = default;
};
HostFileState ReadHostFileState(const std::string& path);
std::ostream& operator<<(std::ostream& out, const HostFileState& state);
// Runs a shell command on the host: its exit status, and its standard output
// in `output`; -1 when it cannot be started.
int RunHostCommand(const std::string& command, std::string* output);
// The exit status of a shell command (-1 when it did not exit); its output,
// errors too, in `output`.
int RunShell(const std::string& command, std::string* output);
// `text` as one word of a shell command.
std::string ShellQuoted(const std::string& text);
// Runs `step` as another local user would, in `folder`, from a child
// process of that user (uid and gid `user`). The folder is entered before
// the child becomes the user, so folders above it need not let the user
// through. 0 when the step answers 0, else the errno it left, or 126 when
// the child could not become the user.
int AsUser(uid_t user, const std::string& folder, const std::function<int()>& step);
// AsUser of `from` renamed to `to` in the folder, or with `exchange` the two
// exchanged.
int RenameAsUser(uid_t user, const std::string& folder, const std::string& from,
                 const std::string& to, bool exchange);
// As RenameAsUser: the file `from` of the folder given the further name `to`
// (a path from the folder), as its owner may link it anywhere it can write.
int LinkAsUser(uid_t user, const std::string& folder, const std::string& from,
               const std::string& to);
// The process of `program` (its first argument, as it was started) that has
// `argument` among its others, or 0: the driver of a disk image.
pid_t ProcessWith(const std::string& program, const std::string& argument);

// Whether anything opened `path` (not as a name alone, O_PATH) since the
// watch began.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool Opened() const;

private:
    int fd_;
    int watch_;
};

// Runs Debian's own python3 (it has the python3-* packages of tools/packages;
// the python3 first on PATH may be another one) on `script` with the path of
// a file holding `content` as its argument. Gives what it printed, errors
// too; a failed run fails the test.
std::string RunHostPython(std::string_view script, std::string_view content);

// Puts one end of a pipe in place of standard input (0) or output (1) while
// it lives, and puts the old descriptor back after: the test writes the bytes
// the keyboard reads, or reads what NtDisplayString shows. Output is taken
// from the pipe as it comes, so that no amount of it (a failing test's
// messages among it) holds the writer up.
class StdioPipe {
public:
    explicit StdioPipe(int fd);
    ~StdioPipe();
    StdioPipe(const StdioPipe&) = delete;
    StdioPipe& operator=(const StdioPipe&) = delete;
    void Write(std::string_view bytes);  // standard input: keys to come
    // Closes the test's end: the end of input, or a reader gone away.
    void CloseTestEnd();
    std::string Read();  // standard output: what has come since the last Read

private:
    // What is in the pipe now, with mutex_ held; false once no one writes.
    bool Take();
    void StopTaking();

    int fd_;
    int saved_ = -1;
    int test_end_ = -1;
    // Writes each failure to the standard output the pipe took the place of,
    // where gtest's own line would reach the pipe and be lost.
    ::testing::TestEventListener* echo_ = nullptr;
    int stop_ = -1;  // written to end the taker
    std::thread taker_;
    std::mutex mutex_;
    std::string taken_;
};

// UTF-16 from ASCII or UTF-8 text.
std::u16string Wide(std::string_view text);
std::string Narrow(std::u16string_view text);

// An NT name and its object attributes, kept together.
struct NtName {
    explicit NtName(std::u16string name, HANDLE root = nullptr);
    NtName(const NtName&) = delete;
    NtName& operator=(const NtName&) = delete;
    std::u16string text;
    UNICODE_STRING string;
    OBJECT_ATTRIBUTES attributes;
};

NTSTATUS Create(std::u16string_view name, HANDLE* file, ACCESS_MASK access, ULONG share,
                ULONG disposition, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT,
                ULONG attributes = FILE_ATTRIBUTE_NORMAL, ULONG_PTR* information = nullptr);
// A synchronous open of an existing file or folder.
NTSTATUS Open(std::u16string_view name, HANDLE* file, ACCESS_MASK access,
              ULONG share = FILE_SHARE_VALID_FLAGS, ULONG options = 0);
NTSTATUS WriteAll(HANDLE file, std::string_view data, int64_t offset);
// The whole content of a file by NT name; empty with a failed status.
NTSTATUS ReadAll(std::u16string_view name, std::string* content);

// Registry short forms. Names are full NT names ("\Registry\Machine\x").
NTSTATUS OpenKey(std::u16string_view name, HANDLE* key, ACCESS_MASK access = KEY_ALL_ACCESS);
NTSTATUS CreateKey(std::u16string_view name, HANDLE* key, ACCESS_MASK access = KEY_ALL_ACCESS,
                   ULONG* disposition = nullptr);
NTSTATUS SetValue(HANDLE key, std::u16string_view name, ULONG type, std::string_view data);
// The value's type and data, from its full information.
NTSTATUS QueryValue(HANDLE key, std::u16string_view name, ULONG* type, std::string* data);
// The bytes of a text with its NUL, as REG_SZ data holds it.
std::string TextData(std::u16string_view text);

}  // namespace scx_test
