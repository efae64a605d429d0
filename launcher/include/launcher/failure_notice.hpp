#pragma once

namespace launcher {

// Shows the modal failure dialog through the dialog runner and returns once
// the user has closed it. Raises the runner failure ("EOSError") when the
// runner cannot be started or waited for, exits with 127 or dies by a signal.
void ZEIGEFEHLER();

}  // namespace launcher
