#include <sandrel/transfer_failure.h>

#include <dshow/result_reason.h>
#include <win32/strings.h>

namespace sandrel {

CString DescribeTransferFailure(TransferStep step, HRESULT hr, const CString& source, const CString& output) {
  const CString reason = win32::utf8_to_utf16(ResultReason(hr));
  switch (step) {
    case TransferStep::kOpenSource:
      return Format(u"cannot read '%s': %s", {source, reason});
    case TransferStep::kStart:
    case TransferStep::kWrite:
      if (!output.empty()) return Format(u"cannot write '%s' from '%s': %s", {output, source, reason});
      break;
    case TransferStep::kPrepareTarget:
    case TransferStep::kCompleteTarget:
    case TransferStep::kCompleteSource:
      break;
  }
  return Format(u"cannot convert '%s': %s", {source, reason});
}

}  // namespace sandrel
