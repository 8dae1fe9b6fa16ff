// SPDX-License-Identifier: MIT
#pragma once

namespace vardelin::stream {

// Why a stream stopped. Sticky: once set, every later call fails with it.
enum class StreamError {
    None,
    NotOurs,        // no stream magic, or a version this program does not know
    WrongPassword,  // the header's MAC does not verify under the derived key
    Damaged,        // header fields out of bounds, a chunk fails to open, truncated or extended
    ReadFailed,     // the device could not be read
    WriteFailed,    // the device could not be written
    OutOfMemory,    // key derivation could not get its memory
};

} // namespace vardelin::stream
