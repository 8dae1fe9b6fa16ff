// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <sys/stat.h>

#include <memory>

namespace vardelin::archive {

// The folder a path named when it was opened: its one identity for every
// pass of a walk. A link given as the path is followed here, once; later
// passes start from the held descriptor, never from the path again.
class HeldFolder {
public:
    enum class Opened { Held, Missing, NotFolder, Unreadable };

    static std::shared_ptr<const HeldFolder> open(const QString &path, Opened &result);
    ~HeldFolder();
    HeldFolder(const HeldFolder &) = delete;
    HeldFolder &operator=(const HeldFolder &) = delete;

    // A new descriptor of the folder, for one pass; -1 on a failure.
    int reopen() const;
    // Whether the path still names this folder: false after it was
    // exchanged for another folder or a link to one.
    bool stillAt() const;
    const struct stat &status() const { return status_; }
    const QString &path() const { return path_; }

private:
    HeldFolder(QString path, int fd, const struct stat &status);
    QString path_;
    int fd_;
    struct stat status_;
};

} // namespace vardelin::archive
