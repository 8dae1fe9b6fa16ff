// SPDX-License-Identifier: MIT
#include "encfile/worker_thread.h"

#include <openssl/crypto.h>

namespace vardelin::encfile {

void releaseWorkerThreadState()
{
    OPENSSL_thread_stop();
}

} // namespace vardelin::encfile
