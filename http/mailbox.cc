// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/mailbox.h"

#include <utility>

namespace http {

void Inbox::Post(Watched* watched) {
  base::MutexLock lock(mutex_);
  if (deliver_) deliver_(watched);
}

void Inbox::Close() {
  base::MutexLock lock(mutex_);
  deliver_ = nullptr;
}

uint64_t Mailbox::Expect(const std::shared_ptr<Inbox>& inbox, Watched* token) {
  base::MutexLock lock(mutex_);
  if (inbox_ != inbox) inbox_ = inbox;
  token_ = token;
  accepting_ = !closed_;
  waiting_ = false;
  answer_.reset();
  return ++generation_;
}

std::optional<Answer> Mailbox::Take() {
  base::MutexLock lock(mutex_);
  std::optional<Answer> answer = std::move(answer_);
  answer_.reset();
  return answer;
}

bool Mailbox::Wait() {
  base::MutexLock lock(mutex_);
  if (answer_) return false;
  waiting_ = accepting_;
  return true;
}

void Mailbox::Close() {
  base::MutexLock lock(mutex_);
  closed_ = true;
  accepting_ = waiting_ = false;
  answer_.reset();
}

void Mailbox::Complete(uint64_t generation, Answer answer) {
  std::shared_ptr<Inbox> inbox;
  Watched* token = nullptr;
  {
    base::MutexLock lock(mutex_);
    if (generation != generation_ || !accepting_) return;
    accepting_ = false;
    answer_ = std::move(answer);
    if (!std::exchange(waiting_, false)) return;  // its thread is there and takes it
    inbox = inbox_;
    token = token_;
  }
  // Posted after the lock: the connection may have ended meanwhile, and its token then serves a
  // later connection, which takes the wake-up as one with nothing to do.
  inbox->Post(token);
}

void Completion::Complete(Answer answer) const {
  if (mailbox_) mailbox_->Complete(generation_, std::move(answer));
}

}  // namespace http
