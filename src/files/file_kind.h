// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

class QFile;

namespace vardelin::files {

// What a path names, told without following a link blindly and without
// opening anything (a FIFO would block).
enum class FileKind {
    Missing,       // nothing there
    Regular,       // a regular file
    LinkToRegular, // a symbolic link whose target is a regular file
    DanglingLink,  // a symbolic link to nothing
    Other,         // a directory, FIFO, socket, device, or a link to one
};

FileKind kindOfPath(const QString &path);

// A destination may be written when it is new or names a regular file, through a link or not.
inline bool isWritableDestination(FileKind kind)
{
    return kind == FileKind::Missing || kind == FileKind::Regular || kind == FileKind::LinkToRegular;
}

// Whether path is a symbolic link of another user's: for telling why it
// was not followed.
bool isOthersLink(const QString &path);

enum class OpenResult { Opened, Missing, NotRegular, Unreadable };

// Opens a regular file for reading, following links, and never blocks: the
// type is tested before opening, the open does not wait (O_NONBLOCK), and
// what was opened is tested again, so a file swapped for a FIFO in between
// is refused too. The file is unbuffered: Qt keeps no copy of its bytes.
OpenResult openRegularFileForReading(const QString &path, QFile &file);

} // namespace vardelin::files
