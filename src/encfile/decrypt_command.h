#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"

namespace vardelin::encfile {

// Checks the encrypted file named by the host (signature, password, contents),
// then writes the plain file where the host chooses. Reports and returns the outcome.
CommandStatus runDecrypt(CommandHost &host);

} // namespace vardelin::encfile
