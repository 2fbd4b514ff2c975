// Why a transfer failed, as one line shown below message 219 by every window and terminal that
// reports it: the file, the step that failed and what the system said.
#pragma once

#include <sandrel/cstring.h>

namespace sandrel {

// The steps of a transfer, in the order the task takes them.
enum class TransferStep {
  kPrepareTarget,   // the output format: output name, encoders, components it needs
  kOpenSource,      // reading the source and connecting its streams
  kCompleteTarget,  // multiplexer, file writer, converters
  kCompleteSource,
  kStart,  // running the graph: the output file is opened here
  kWrite,  // an error while the graph streams
};

// "cannot read 'SOURCE': REASON", "cannot write 'OUTPUT' from 'SOURCE': REASON", or for the steps
// between "cannot convert 'SOURCE' (setting up the output format): REASON". REASON is the result's
// text, or `reason` when the failing part said more.
CString DescribeTransferFailure(TransferStep step, HRESULT hr, const CString& source, const CString& output,
                                const CString& reason = {});

}  // namespace sandrel
