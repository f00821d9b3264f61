// Block-buffer storage over a libavcodec packet, shared by the encoder, the
// reader and the writer of the media stand-in so that compressed data moves
// between them without copies.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

#include "platform/media.h"

namespace platform::detail {

class PacketStorage : public BlockBufferStorage {
 public:
  // Takes the packet over.
  explicit PacketStorage(AVPacket* packet) : packet_(packet) {}
  ~PacketStorage() override { av_packet_free(&packet_); }
  PacketStorage(const PacketStorage&) = delete;
  PacketStorage& operator=(const PacketStorage&) = delete;
  const AVPacket* packet() const { return packet_; }

 private:
  AVPacket* packet_;
};

// A block buffer over the whole of a packet's data (the packet is taken over).
inline Ref<BlockBuffer> BlockBufferOverPacket(AVPacket* packet) {
  auto storage = std::make_shared<PacketStorage>(packet);
  return BlockBuffer::CreateOver(packet->data, size_t(packet->size), storage);
}

}  // namespace platform::detail
