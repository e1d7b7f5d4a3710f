# The WebView2 SDK of the Windows build: Microsoft's Microsoft.Web.WebView2 NuGet package, one
# pinned version restored by scripts/setup into .packages/ (the version is read from the project
# file that setup restores, so it is written down once). Sets:
#   TAV_WEBVIEW2_FOUND    ON when the header and the 64-bit loader are there
#   TAV_WEBVIEW2_INCLUDE  the folder of WebView2.h
#   TAV_WEBVIEW2_LOADER   WebView2Loader.dll (x64), which ships beside LauncherApp.exe
# Without the package (a machine without the .NET SDK) the launcher is built without its window.
file(READ ${PROJECT_SOURCE_DIR}/scripts/webview2/webview2-sdk.csproj tav_webview2_project)
string(REGEX MATCH "Include=\"Microsoft.Web.WebView2\" Version=\"\\[([^]]+)\\]\"" tav_match
       "${tav_webview2_project}")
set(TAV_WEBVIEW2_VERSION ${CMAKE_MATCH_1})
set(TAV_WEBVIEW2_DIR ${PROJECT_SOURCE_DIR}/.packages/microsoft.web.webview2/${TAV_WEBVIEW2_VERSION}/build/native
    CACHE PATH "The native folder of the restored Microsoft.Web.WebView2 package")
set(TAV_WEBVIEW2_INCLUDE ${TAV_WEBVIEW2_DIR}/include)
set(TAV_WEBVIEW2_LOADER ${TAV_WEBVIEW2_DIR}/x64/WebView2Loader.dll)
if(EXISTS ${TAV_WEBVIEW2_INCLUDE}/WebView2.h AND EXISTS ${TAV_WEBVIEW2_LOADER})
  set(TAV_WEBVIEW2_FOUND ON)
  message(STATUS "WebView2 SDK ${TAV_WEBVIEW2_VERSION}: ${TAV_WEBVIEW2_DIR}")
else()
  set(TAV_WEBVIEW2_FOUND OFF)
  message(WARNING "The WebView2 SDK ${TAV_WEBVIEW2_VERSION} is missing (${TAV_WEBVIEW2_DIR}): "
                  "scripts/setup restores it with the .NET SDK (dotnet). LauncherApp.exe is built "
                  "without its window: it plays with --play and says so without it.")
endif()
