// SPDX-License-Identifier: MIT
#pragma once

#include "files/write_back.h"

#include <QString>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h> // UTIME_OMIT
#include <sys/types.h>

namespace vardelin::files {

// A folder restored whole or not at all. Its tree is built in a private
// (0700) staging folder, `.vardelin-<hex>.d`, beside the destination; one
// rename publishes it. Every entry is made relative to its parent's held
// descriptor and never through a link: links are made last. Paths given
// here are relative to the folder's top, '/'-separated UTF-8, and their
// parents were made here before; the caller checks the names. Modes are
// given as the archive stores them; the process's umask is taken from them.
// What is made here is recorded (name, device, inode), and a failed restore
// removes exactly that: nothing it did not make is ever removed, written
// into, given a mode or renamed.
class StagingFolder {
public:
    enum class Opened {
        Ready,
        Exists,     // something is at the destination already: never merged or replaced
        NotCreated, // the destination's folder cannot be opened, or the staging folder made
    };
    enum class Published {
        Published,
        Appeared,  // something appeared at the destination meanwhile: left alone
        Failed,    // the tree could not be finished, flushed or named
        Cancelled, // asked to stop before the point of no return
    };

    explicit StagingFolder(QString destination);
    ~StagingFolder(); // removes the staging folder unless published
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;

    Opened create();

    // Each false marks the whole restore failed (a full disk, or a name the
    // file system takes for one already made, as a case-insensitive one does).
    bool addFolder(std::string_view path, mode_t mode, const timespec &modified);
    bool beginFile(std::string_view path);
    bool writeFile(const void *data, size_t size);
    bool endFile(mode_t mode, const timespec &modified);
    bool addLink(std::string_view path, std::string_view target, const timespec &modified);
    // The top folder's own mode and time, applied last of all.
    void setTop(mode_t mode, const timespec &modified);

    // Makes the links, sets the folders' modes and times (deepest first),
    // flushes the tree and gives it the destination's name. stillWanted is
    // asked after the flush: before the name, a cancel is still honoured.
    Published publish(const std::function<bool()> &stillWanted = {});

    bool failed() const { return failed_; }
    // The staging folder's name, while it exists.
    const QByteArray &stagingName() const { return stagingName_; }

private:
    static constexpr size_t kTop = size_t(-1);
    struct Made {
        std::string name;
        size_t parent; // the folder's index in made_, or kTop
        dev_t device;
        ino_t inode;
        bool folder;
    };
    struct Deferred {
        std::string path;
        std::string target; // links only
        mode_t mode = 0;
        timespec modified{};
    };
    int openFolder(std::string_view path); // a descriptor of a folder made here, or -1
    int parentOf(std::string_view path, std::string &name);
    bool accepted(int folder, bool parentSetgid); // the folder mkdirat made, as made
    bool stagingHoldsTop() const;
    bool recordMade(int parent, std::string_view path, const std::string &name, const struct stat *known = nullptr);
    bool fail();
    void closeFile();
    bool finishTree();
    void removeMade();
    void remove();

    QString destination_;
    QByteArray name_;
    QByteArray stagingName_;
    int parent_ = -1;
    int top_ = -1;
    dev_t topDevice_ = 0;
    ino_t topInode_ = 0;
    std::string heldPath_; // the folder whose descriptor is held, relative to the top
    int held_ = -1;
    int file_ = -1;
    off_t fileOffset_ = 0;
    std::optional<WriteBack> writeBack_; // the open file's
    std::vector<Deferred> folders_;
    std::vector<Deferred> links_;
    std::vector<Made> made_; // in the order made: every folder before its entries
    std::unordered_map<std::string, size_t> madeFolders_; // path below the top -> index in made_
    mode_t umask_ = 022;
    mode_t topMode_ = 0700;
    timespec topModified_{0, UTIME_OMIT};
    bool failed_ = false;
    bool published_ = false;
};

} // namespace vardelin::files
