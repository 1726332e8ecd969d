// The members of Child that are the same on every system; process.cpp and process_win.cpp hold
// the rest.
#include <utility>

#include "util/process.h"

namespace qlm {

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      own_group_(other.own_group_),
      status_(other.status_),
      in_(other.in_),
      out_(other.out_),
      err_(other.err_),
      native_(other.native_) {
  // After the plain copy both objects name the same child and descriptors; blanking the source
  // keeps its destructor from killing the child or closing them again.
  other._release();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Whatever this object still holds must end first: once the fields are overwritten, nothing
    // could reach the old child or its descriptors.
    _end();
    pid_ = other.pid_;
    own_group_ = other.own_group_;
    status_ = other.status_;
    in_ = other.in_;
    out_ = other.out_;
    err_ = other.err_;
    native_ = other.native_;
    other._release();
  }
  return *this;
}

Child::~Child() { _end(); }

void Child::_end() {
  // A recorded status means the child has already finished, so it is neither signalled nor waited
  // for again.
  if (pid_ > 0 && !status_) {
    kill(SIGKILL);
    wait();
  }
  _close_fds();
  _close_native();
}

void Child::_close_fds() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) _close_fd(*fd);
    *fd = -1;
  }
}

void Child::close_in() {
  if (in_ >= 0) _close_fd(in_);
  in_ = -1;
}

void Child::_release() {
  pid_ = -1;
  own_group_ = false;
  status_.reset();
  in_ = out_ = err_ = -1;
  native_ = {};
}

void Child::_finish_output(Output& r, bool limited,
                           std::chrono::steady_clock::time_point deadline) {
  // An output already marked as timed out goes straight to the kill; otherwise a limited wait gets
  // only the time left until the deadline.
  if (!r.timed_out) {
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    std::optional<int> st = limited ? wait_for(left) : wait();
    if (st)
      r.status = *st;
    else
      r.timed_out = true;
  }
  if (r.timed_out) {
    kill(SIGKILL);
    r.status = wait();
  }
}

}  // namespace qlm
