# The import-table check of the Windows build (a test of the Windows stage): every executable in
# FILES (separated by "|") imports directly only DLLs that Windows always loads from System32 (the
# KnownDLLs and ntdll), so that no DLL planted beside it is loaded before its entry point has
# restricted the search (cmake/DelayLoad.cmake). Fails naming each other DLL.
# Run as cmake -DOBJDUMP=... -DFILES=... -P CheckImports.cmake.
cmake_minimum_required(VERSION 3.25)
set(allowed
    advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf
    msvcrt normaliz nsi ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi
    user32 wldap32 ws2_32)
string(REPLACE "|" ";" FILES "${FILES}")
set(faults "")
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${file}")
  endif()
  # The direct imports are the "DLL Name:" lines of the import tables; the delay-import table
  # comes before them and names nothing there.
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${headers}")
  if(NOT names)
    list(APPEND faults "${file}: no import table found")
  endif()
  foreach(line IN LISTS names)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(TOLOWER "${dll}" dll)
    string(REGEX REPLACE "\\.dll$" "" base "${dll}")
    if(NOT base IN_LIST allowed)
      get_filename_component(name ${file} NAME)
      list(APPEND faults "${name} imports ${dll} directly")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Executables import DLLs that Windows may take from their own folder:\n${text}")
endif()
list(LENGTH FILES count)
message(STATUS "${count} executables import only DLLs that come from System32")
