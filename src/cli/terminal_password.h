#pragma once

#include <QString>

#include <optional>

namespace vardelin::cli {

// Asks on the terminal with echo off; nothing when there is no terminal.
std::optional<QString> readPasswordFromTerminal(const QString &prompt);

} // namespace vardelin::cli
