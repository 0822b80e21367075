// Decoding one stream of a patch on demand, within its declared size: what
// decode_stream and apply_delta share. Internal to the delta room.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "delta/codec.h"
#include "delta/contents.h"
#include "platform/bytes.h"

namespace tessiver {

// Pieces in which the patch and the source are read and the result is written.
inline constexpr std::size_t kPiece = std::size_t{1} << 20;

inline std::string stream_size_text(std::uint64_t size) { return std::to_string(size) + " bytes"; }

struct DCtxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

// Reads the frames of one payload front to back for the streams that share
// it, handing each the next stored bytes of its own; frames of the others
// met on the way wait in their queues. A frame longer than kMaxFrameBytes,
// queues beyond kMaxQueuedFrameBytes, a stream index the operation does not
// have, or a payload that does not end with a whole frame is damaged.
class FrameReader {
 public:
  FrameReader(const StreamRef& any, const ReadAt& patch, std::size_t streams)
      : patch_(patch), position_(any.offset), end_(any.offset + any.payload_size), queues_(streams) {}

  // The next stored bytes of stream `index` into `*piece`; empty once the
  // payload holds no more of them.
  Status next(std::uint32_t index, Bytes* piece) {
    std::deque<Bytes>& queue = queues_[index];
    while (queue.empty()) {
      if (position_ == end_) {
        piece->clear();
        return {};
      }
      std::uint8_t head[kFrameHeadBytes];
      if (Status status = read(head, sizeof head); !status.ok()) return status;
      const std::uint32_t of = load_le<std::uint32_t>(head);
      const std::uint32_t length = load_le<std::uint32_t>(head + 4);
      if (of >= queues_.size())
        return fault("a frame of stream " + std::to_string(of) + ", which it has not");
      if (length > kMaxFrameBytes || length > end_ - position_)
        return fault("a frame of " + stream_size_text(length) + " does not fit");
      if (of != index && queued_ + length > kMaxQueuedFrameBytes)
        return fault("frames of other streams beyond " + stream_size_text(kMaxQueuedFrameBytes) +
                     " on the way");
      Bytes frame(length);
      if (Status status = read(frame.data(), length); !status.ok()) return status;
      if (length == 0) continue;
      queued_ += length;
      queues_[of].push_back(std::move(frame));
    }
    *piece = std::move(queue.front());
    queue.pop_front();
    queued_ -= piece->size();
    return {};
  }

  // Checks that the whole payload was read and every frame taken.
  Status finish() const {
    if (position_ != end_) return fault(stream_size_text(end_ - position_) + " left unread");
    for (const std::deque<Bytes>& queue : queues_) {
      if (!queue.empty()) return fault("frames left that no stream took");
    }
    return {};
  }

 private:
  Status fault(const std::string& what) const { return Status::damaged("payload: " + what); }

  Status read(std::uint8_t* buffer, std::size_t size) {
    if (size > end_ - position_) return fault("ends inside a frame");
    std::size_t got = 0;
    if (Status status = patch_(position_, buffer, size, &got); !status.ok()) return status;
    if (got != size) return fault("the patch file ends inside it");
    position_ += size;
    return {};
  }

  const ReadAt& patch_;
  std::uint64_t position_;
  std::uint64_t end_;
  std::vector<std::deque<Bytes>> queues_;
  std::size_t queued_ = 0;  // bytes waiting in the queues
};

// Hands out the decoded bytes of one stream on demand, never more than its
// raw size, reading the patch through a buffer of at most kPiece bytes, or
// its frames through `frames` when the stream is framed.
class StreamDecoder {
 public:
  StreamDecoder(std::string name, const StreamRef& ref, const ReadAt& patch, FrameReader* frames = nullptr)
      : name_(std::move(name)), ref_(ref), patch_(patch), frames_(frames) {}

  std::uint64_t produced() const { return produced_; }
  std::uint64_t left() const { return ref_.raw_size - produced_; }

  Status start() {
    if (ref_.codec == Codec::stored) {
      if (ref_.stored_size != ref_.raw_size) {
        return fault("stored as " + stream_size_text(ref_.stored_size) + " but declared as " +
                     stream_size_text(ref_.raw_size));
      }
      return {};
    }
    if (ref_.codec != Codec::zstd)
      return fault("unknown codec " + std::to_string(static_cast<std::uint32_t>(ref_.codec)));
    dctx_.reset(ZSTD_createDCtx());
    const int window_log = frames_ != nullptr ? kFramedWindowLogMax : kWindowLogMax;
    if (!dctx_ || ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, window_log))) {
      return Status::failed("out of memory for a zstd decoder");
    }
    if (frames_ == nullptr)
      input_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(ref_.stored_size, kPiece)));
    return {};
  }

  // Exactly `size` more decoded bytes into `buffer`.
  Status read(std::uint8_t* buffer, std::size_t size) {
    if (size > left()) {
      return fault("used past its " + stream_size_text(ref_.raw_size));
    }
    Status status = ref_.codec == Codec::stored ? read_stored(buffer, size) : read_zstd(buffer, size);
    if (status.ok()) produced_ += size;
    return status;
  }

  // Checks, once every declared byte was read, that the stored bytes hold no
  // more and end where a zstd frame does.
  Status finish() {
    if (left() != 0) return fault("decodes to fewer than its " + stream_size_text(ref_.raw_size));
    if (ref_.codec == Codec::stored && frames_ != nullptr) {
      if (in_pos_ != in_size_)
        return fault("its frames hold more than its " + stream_size_text(ref_.raw_size));
      Bytes more;
      if (Status status = frames_->next(ref_.index, &more); !status.ok()) return status;
      if (!more.empty()) return fault("its frames hold more than its " + stream_size_text(ref_.raw_size));
      return {};
    }
    if (ref_.codec == Codec::stored) return {};
    std::uint8_t extra = 0;
    while (!input_exhausted() || frame_open_) {
      ZSTD_outBuffer out{&extra, 1, 0};
      bool progressed = false;
      if (Status status = step(&out, &progressed); !status.ok()) return status;
      if (out.pos != 0) return fault("decodes to more than its " + stream_size_text(ref_.raw_size));
      if (!progressed) break;
    }
    if (frame_open_) return fault("is cut short");
    return {};
  }

 private:
  Status fault(const std::string& what) const {
    return Status::damaged((name_.empty() ? "" : name_ + " ") + "stream: " + what);
  }

  bool input_exhausted() const { return in_pos_ == in_size_ && consumed_ == ref_.stored_size; }

  Status read_patch(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    if (Status status = patch_(offset, buffer, size, &got); !status.ok()) return status;
    if (got != size) return fault("the patch file ends inside it");
    return {};
  }

  Status read_stored(std::uint8_t* buffer, std::size_t size) {
    if (frames_ == nullptr) return read_patch(ref_.offset + produced_, buffer, size);
    for (std::size_t done = 0; done < size;) {
      if (in_pos_ == in_size_) {
        if (Status status = next_frame(); !status.ok()) return status;
        if (in_size_ == 0) return fault("the payload ends before it does");
      }
      const std::size_t take = std::min(size - done, in_size_ - in_pos_);
      std::copy_n(input_.data() + in_pos_, take, buffer + done);
      in_pos_ += take;
      done += take;
    }
    return {};
  }

  // The stream's next frame into input_; none (in_size_ 0) once the payload
  // holds no more of it. Its stored bytes may not exceed the declared size.
  Status next_frame() {
    if (Status status = frames_->next(ref_.index, &input_); !status.ok()) return status;
    if (input_.size() > ref_.stored_size - consumed_)
      return fault("its frames hold more than its " + stream_size_text(ref_.stored_size));
    consumed_ += input_.size();
    in_pos_ = 0;
    in_size_ = input_.size();
    return {};
  }

  // One call of the decoder into `out`, refilling the input first when it is
  // used up; `*progressed` says whether anything was consumed or produced.
  Status step(ZSTD_outBuffer* out, bool* progressed) {
    if (in_pos_ == in_size_ && consumed_ < ref_.stored_size && frames_ != nullptr) {
      if (Status status = next_frame(); !status.ok()) return status;
      if (in_size_ == 0) return fault("its frames hold fewer than its " + stream_size_text(ref_.stored_size));
    } else if (in_pos_ == in_size_ && consumed_ < ref_.stored_size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), ref_.stored_size - consumed_));
      if (Status status = read_patch(ref_.offset + consumed_, input_.data(), want); !status.ok())
        return status;
      consumed_ += want;
      in_pos_ = 0;
      in_size_ = want;
    }
    ZSTD_inBuffer in{input_.data(), in_size_, in_pos_};
    const std::size_t out_before = out->pos;
    const std::size_t in_before = in.pos;
    const std::size_t hint = ZSTD_decompressStream(dctx_.get(), out, &in);
    if (ZSTD_isError(hint)) return fault(std::string("does not decode: ") + ZSTD_getErrorName(hint));
    in_pos_ = in.pos;
    frame_open_ = hint != 0;
    *progressed = out->pos != out_before || in.pos != in_before;
    return {};
  }

  Status read_zstd(std::uint8_t* buffer, std::size_t size) {
    ZSTD_outBuffer out{buffer, size, 0};
    while (out.pos < out.size) {
      if (input_exhausted() && !frame_open_) {
        return fault("decodes to fewer than its " + stream_size_text(ref_.raw_size));
      }
      bool progressed = false;
      if (Status status = step(&out, &progressed); !status.ok()) return status;
      if (!progressed && input_exhausted()) return fault("is cut short");
    }
    return {};
  }

  std::string name_;
  StreamRef ref_;
  const ReadAt& patch_;
  FrameReader* frames_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  Bytes input_;
  std::size_t in_pos_ = 0;
  std::size_t in_size_ = 0;
  std::uint64_t consumed_ = 0;  // stored bytes read into input_
  std::uint64_t produced_ = 0;  // decoded bytes handed out
  bool frame_open_ = false;     // inside a zstd frame that has not ended
};

// The decoders of content_format()'s rows (delta/contents.h): whole, in
// stream_decoder.cc; delta, in apply_delta.cc.
Status decode_whole(std::span<const StreamRef> streams, const ReadAt& patch, const ReadAt& source,
                    std::uint64_t source_size, std::uint64_t result_size, const WriteNext& out);
Status decode_delta(std::span<const StreamRef> streams, const ReadAt& patch, const ReadAt& source,
                    std::uint64_t source_size, std::uint64_t result_size, const WriteNext& out);

}  // namespace tessiver
