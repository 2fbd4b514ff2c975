#include "dllsetup.h"

HRESULT AMovieDllRegisterServer2(BOOL bRegister) {
  return DShowRegisterTemplates(g_Templates, g_cTemplates, bRegister);
}
