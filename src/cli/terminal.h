// SPDX-License-Identifier: MIT
#pragma once

namespace vardelin::cli {

bool stdinIsTerminal();
bool stderrIsTerminal();

} // namespace vardelin::cli
