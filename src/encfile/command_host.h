// SPDX-License-Identifier: MIT
#pragma once

#include "files/consent.h"
#include "stream/secret_bytes.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstddef>
#include <optional>

namespace vardelin::encfile {

enum class MessageIcon { Error = 16, Information = 64 };

// Every reader of the format takes passwords up to this many UTF-8 bytes, so
// no new file may need a longer one.
inline constexpr std::size_t kMaxPasswordBytes = 4096;

// What a command is doing, so a host can name it: said by the command, never
// inferred from the numbers.
enum class ProgressPhase {
    DerivingKey, // from the password; no byte count
    Digesting,   // encrypt: MD5 over the plain file while the key is derived
    Encrypting,  // encrypt: sealing and writing
    Checking,    // decrypt before the save dialog, and verify: nothing is written
    Writing,     // decrypt: opening the chunks into the destination
};

// What to do about a folder's entries that cannot be stored.
enum class SkipAnswer {
    Skip,   // leave them out; the final message lists them
    Refuse, // fail, listing them
    Cancel, // stop with no message (the user said no in a dialog)
};

// What the password's confirmation tells the user besides asking for it.
struct ConfirmationNotes {
    // The names of files to encrypt that already are encrypted files: once
    // encrypted again, each needs two decryptions.
    QStringList alreadyEncrypted;
};

// What a command needs from whoever runs it: the window, the command line
// or a test. Commands never touch a widget.
class CommandHost {
public:
    virtual ~CommandHost() = default;

    virtual QString fileNameText() = 0;
    // The password's UTF-8 bytes, in guarded memory.
    virtual stream::SecretBytes password() = 0;
    // Asked when encrypting, after the save dialog and before the key is
    // derived: the password typed a second time, or nothing when the user
    // cancels. A host that has already confirmed it hands it out again.
    // notes are shown with the question, so no command adds a warning box.
    virtual std::optional<stream::SecretBytes> passwordAgain(const ConfirmationNotes &notes)
    {
        Q_UNUSED(notes);
        return password();
    }
    // The chosen destination, or nothing when the user cancelled.
    virtual std::optional<QString> askSaveFileName() = 0;
    // What the user agreed to replace at the chosen destination, asked
    // right after askSaveFileName(): nothing, or the file there, held from
    // the question on. Only that file may keep its mode and ACL. By default
    // the answer was the save dialog's own: the file there now.
    virtual files::Consent agreedToReplace(const QString &chosen) { return files::Consent::toFileAt(chosen); }
    // Decrypting a folder (a .tar.vdl whose archive starts with a folder):
    // the path of the new folder to make, or nothing when the user
    // cancelled. suggested is the folder beside the encrypted file.
    virtual std::optional<QString> askFolderDestination(const QString &suggested) { return suggested; }
    // True when a folder's archive is to be restored as the .tar file itself
    // (--archive): the single-file decrypt, byte for byte.
    virtual bool archiveAsFile() const { return false; }
    // Asked once the file is known sound but its folder archive breaks a
    // rule, before anything is written: true restores the .tar file instead.
    virtual bool restoreArchiveInstead() { return false; }
    // Which rule of the folder's profile was broken (its name in the rules'
    // table), and by which entry (may be empty); told before the message.
    virtual void folderRuleBroken(const QString &rule, const QString &entry)
    {
        Q_UNUSED(rule);
        Q_UNUSED(entry);
    }
    // True when the destination is known before any work (the command line):
    // decrypt then checks and writes in one pass instead of asking afterwards.
    virtual bool destinationKnownBeforehand() const { return false; }
    // True when a file that appears at the destination during the work may
    // be replaced too (--force); the window's replace question covers only
    // the file that was there when it asked.
    virtual bool mayReplaceAnyFile() const { return false; }
    virtual void showMessage(const QString &text, MessageIcon icon, const QString &title) = 0;
    // Asked before any work when a folder holds entries that cannot be
    // stored; list names them, one a line, with the reason.
    virtual SkipAnswer askSkipEntries(const QString &list)
    {
        Q_UNUSED(list);
        return SkipAnswer::Refuse;
    }
    // The entry being worked on when a command stores several (a folder's),
    // as a path starting with the folder's name; empty when none.
    virtual void progressItem(const QString &name) { Q_UNUSED(name); }
    // Called as work proceeds; done and total are bytes, both 0 while
    // deriving the key. Returning false cancels the command.
    virtual bool progress(ProgressPhase phase, qint64 done, qint64 total)
    {
        Q_UNUSED(phase);
        Q_UNUSED(done);
        Q_UNUSED(total);
        return true;
    }
};

} // namespace vardelin::encfile
