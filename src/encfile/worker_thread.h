// SPDX-License-Identifier: MIT
#pragma once

namespace vardelin::encfile {

// Frees what the cipher library keeps for the calling thread (its error
// queue). It would go when the thread exits, but a thread that is waited on
// only until its work returns may exit after the program has begun to end,
// and then it is never freed. A worker calls this as its work's last step.
void releaseWorkerThreadState();

} // namespace vardelin::encfile
