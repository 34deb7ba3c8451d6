// A communication buffer that records every instruction touching it. While armed its pages are
// inaccessible: each access faults, is recorded (offset, read or write), and is then single-stepped
// with the page open before the page is closed again. A test can so prove that a handler fetched
// each field of a buffer outside SMRAM once only. x86-64 Linux only; one buffer armed at a time per
// process, from the thread that armed it.
//
// The C library's memcpy may load some bytes of a large block twice (overlapping vector loads at the
// ends), so check the offsets of the fields a handler validates (ReadsAt), not every offset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class WatchedBuffer {
 public:
  struct Access {
    size_t offset;  // first byte the instruction touched
    bool write;
  };

  explicit WatchedBuffer(size_t size, size_t maxRecords = 1u << 16);
  ~WatchedBuffer();
  WatchedBuffer(const WatchedBuffer&) = delete;
  WatchedBuffer& operator=(const WatchedBuffer&) = delete;

  uint8_t* data() const { return base_; }
  size_t size() const { return size_; }

  // Throws std::runtime_error when another buffer is armed or the host cannot watch memory.
  void Arm();
  void Disarm();
  bool Armed() const;

  std::vector<Access> Accesses() const;
  // Offsets at which more than one reading instruction started.
  std::vector<size_t> OffsetsReadTwice() const;
  // Reading instructions whose access began in [offset, offset + length).
  size_t ReadsAt(size_t offset, size_t length = 1) const;
  bool Overflowed() const;  // more accesses than maxRecords; the rest were not recorded
  void Clear();

  static bool Supported();

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  std::unique_ptr<Access[]> records_;
  size_t capacity_ = 0;
  std::atomic<size_t> count_{0};
  std::atomic<bool> overflow_{false};
  friend struct WatchedBufferSignals;
};

}  // namespace sim
