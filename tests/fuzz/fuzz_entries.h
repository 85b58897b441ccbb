#pragma once

#include <cstddef>
#include <cstdint>

namespace calm_nest::fuzz {

// Entry points shared by the libFuzzer targets and the seed-corpus unit test. Each returns 0 and
// traps (__builtin_trap) when an invariant breaks.

// Feeds the bytes to a Calmnest line handler in chunks chosen by the input, and again byte by byte:
// both must hand on the same frames, every frame must be valid, the buffer must stay bounded.
int FuzzCalmnestFrameCutter(const uint8_t* data, size_t size);

// The same for the Modbus TCP handler: every frame a whole MBAP frame with protocol id 0 and a
// length from 2 to 299.
int FuzzModbusFrameCutter(const uint8_t* data, size_t size);

// Drives an authentication worker over a scripted connection with the bytes as received data:
// at most one hand-over, every answer a sealed 64-byte frame, destruction never hangs.
int FuzzCalmnestAuthWorker(const uint8_t* data, size_t size);

// The number of frames the handler hands on for a cutter input fed whole (its first byte, the
// chunking seed, is skipped as the entry points do), for checking seeds against counts known by
// hand.
size_t CalmnestFramesOf(const uint8_t* data, size_t size);
size_t ModbusFramesOf(const uint8_t* data, size_t size);

}  // namespace calm_nest::fuzz
