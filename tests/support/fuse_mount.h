// A FUSE file system of the tests' own, mounted as another local account
// mounts one of its own: root mounts it (mount(2), no fusermount and no
// /etc/fuse.conf) with that account's `user_id=`, and a child process
// serves it over /dev/fuse. It holds an empty root folder, and either
// answers every request as such a folder does or answers none but the
// first (INIT), as a daemon that hangs or waits on purpose.
#pragma once

#include <sys/types.h>

#include <string>

namespace scx_test {

// The mounts of the tests' own. Once per process, the calling thread (the
// main one) enters a mount namespace of its own, so that no other process,
// nor a namespace another process makes, holds a copy of a disk a test
// mounts there: a copy would keep the disk's driver alive, and what the
// driver has not yet written, past the unmount its test makes. Every
// process in it ends with the test: one still there once a test has ended
// fails that test, named, and is killed; and a watcher kills all of them
// once this process ends, however it ends (a crash among them), so that the
// namespace, its mounts and their loop devices go with it. Empty when done,
// else why it cannot be.
std::string OwnMounts();

class OthersFuseMount {
public:
    struct Options {
        uid_t owner = 4321;  // its user_id= and group_id=
        bool allowOther = false;
        bool answers = true;              // false: nothing is answered but INIT
        std::string source = "othersfs";  // its fsname, which its owner chooses
    };
    // Why such mounts cannot be made here (root and /dev/fuse are needed);
    // empty when they can.
    static std::string Missing();
    // Mounted at the folder `point` (which it makes when missing, owned by
    // the owner), served until End.
    OthersFuseMount(std::string point, Options options);
    // Ends the daemon and unmounts, also after a failed test.
    ~OthersFuseMount();
    OthersFuseMount(const OthersFuseMount&) = delete;
    OthersFuseMount& operator=(const OthersFuseMount&) = delete;

    bool mounted() const { return mounted_; }
    // How many requests besides INIT have reached the daemon so far.
    unsigned Requests() const;
    // Whether the daemon still serves: its watchdog ends it after a
    // minute, as a run it held for that long has hung, so that a hanging
    // run ends rather than holds the tests.
    bool Serving() const;
    // The daemon ended as a crashed one ends: the kernel then fails every
    // request waiting for it.
    void End();

private:
    std::string point_;
    pid_t daemon_ = -1;
    bool mounted_ = false;
    unsigned* requests_ = nullptr;  // shared with the daemon
};

}  // namespace scx_test
