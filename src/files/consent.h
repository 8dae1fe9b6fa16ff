// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <memory>

struct stat;

namespace vardelin::files {

// What the user agreed to replace at a destination, recorded by the host
// when it asked: nothing (a new file), or one file, held open from the
// question on so that its identity holds (its inode cannot be reused while
// it is held). The destination acts on this record and never decides
// consent itself.
class Consent {
public:
    Consent() = default; // nothing there

    // The regular file the path names now, a link followed once by the
    // kernel; nothing where there is none. Where the path is a link, the
    // link itself is recorded too: the agreement is to that link, and to
    // the file it led to when asked.
    static Consent toFileAt(const QString &path);

    bool agreedToAFile() const { return held_ != nullptr; }
    // True when st is the very file agreed to.
    bool covers(const struct stat &st) const;
    // True when st (not followed) is the very link agreed to.
    bool coversLink(const struct stat &st) const;
    // The agreed file, held (O_PATH where there is one); -1 when none.
    int descriptor() const;

private:
    struct Held;
    std::shared_ptr<const Held> held_;
};

} // namespace vardelin::files
