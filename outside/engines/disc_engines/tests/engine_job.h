// The end of a disc engine's job, as the engines' tests wait for it.
#pragma once

#include <gtest/gtest.h>

#include <com/factory.h>
#include <suite_test/wait.h>

#include <chrono>
#include <string>

namespace disc_engines_test {

// Waits until the job says it is done, its progress a share all along; the result's message, with
// `failed` set.
template <class Engine>
std::string FinishJob(Engine* engine, bool* failed, const std::string& what,
                      std::chrono::milliseconds limit) {
  suite_test::eventually(
      [&] {
        float total = 0, current = 0;
        BSTR status = nullptr;
        VARIANT_BOOL done = VARIANT_FALSE;
        engine->GetProgress(&total, &current, &status, &done);
        SysFreeString(status);
        EXPECT_GE(total, 0.f);
        EXPECT_LE(total, 1.f);
        return done != VARIANT_FALSE;
      },
      what, limit);
  VARIANT_BOOL f = VARIANT_FALSE;
  BSTR message = nullptr;
  engine->GetResult(&f, &message);
  *failed = f != VARIANT_FALSE;
  std::string text(message, message + SysStringLen(message));
  SysFreeString(message);
  return text;
}

}  // namespace disc_engines_test
