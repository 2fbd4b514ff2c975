/*
 * Words the message for a failed transfer: the step picks the sentence, and the reason is the
 * caller's own text or, when that is empty, the text looked up for the HRESULT.
 */
#include <sandrel/transfer_failure.h>

#include <dshow/result_reason.h>
#include <win32/strings.h>

namespace sandrel {

CString DescribeTransferFailure(TransferStep step, HRESULT hr, const CString& source, const CString& output,
                                const CString& why) {
  const CString reason = why.empty() ? win32::utf8_to_utf16(ResultReason(hr)) : why;
  const char16_t* doing = u"starting";
  switch (step) {
    case TransferStep::kOpenSource:
      return Format(u"cannot read '%s': %s", {source, reason});
    case TransferStep::kStart:
    case TransferStep::kWrite:
      // Without an output path there is no file to name, so these steps fall through to the
      // general sentence with "starting".
      if (!output.empty()) return Format(u"cannot write '%s' from '%s': %s", {output, source, reason});
      break;
    case TransferStep::kPrepareTarget:
      doing = u"setting up the output format";
      break;
    case TransferStep::kCompleteTarget:
      doing = u"connecting the output format";
      break;
    case TransferStep::kCompleteSource:
      doing = u"finishing the source";
      break;
  }
  return Format(u"cannot convert '%s' (%s): %s", {source, CString(doing), reason});
}

}  // namespace sandrel
