// The token WebView2.h includes from the Windows SDK's EventToken.h, which MinGW-w64 does not
// have: the value an add_* call returns to identify the handler it added.
#pragma once

typedef struct EventRegistrationToken {
    __int64 value;
} EventRegistrationToken;
