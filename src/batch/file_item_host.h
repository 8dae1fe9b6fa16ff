// SPDX-License-Identifier: MIT
#pragma once

#include "batch/batch_runner.h"
#include "encfile/command_host.h"

#include <optional>

namespace vardelin::batch {

// One file's host when every question was asked before the batch (the
// window): the destination is known, the password was confirmed, and a
// file at the destination is replaced only where the user agreed.
class FileItemHost : public encfile::CommandHost {
public:
    FileItemHost(const BatchItem &item, stream::SecretBytes password, bool mayReplace)
        : item_(item), password_(std::move(password)), mayReplace_(mayReplace)
    {
    }

    QString fileNameText() override { return item_.input; }
    stream::SecretBytes password() override { return stream::SecretBytes::copyOf(password_.view()); }
    // Refuses a name that is taken unless the user agreed to replace it,
    // and what is never written through.
    std::optional<QString> askSaveFileName() override;
    bool destinationKnownBeforehand() const override { return true; }
    bool mayReplaceAnyFile() const override { return mayReplace_; }
    // 全部替换 agreed to the file at each name, as --force does; otherwise nothing.
    files::Consent agreedToReplace(const QString &chosen) override
    {
        return mayReplace_ ? files::Consent::toFileAt(chosen) : files::Consent();
    }
    void showMessage(const QString &, encfile::MessageIcon, const QString &) override {}

    // Why askSaveFileName() refused, if it did.
    std::optional<encfile::CommandStatus> refusal() const { return refusal_; }

private:
    BatchItem item_;
    stream::SecretBytes password_;
    bool mayReplace_;
    std::optional<encfile::CommandStatus> refusal_;
};

} // namespace vardelin::batch
