# Writes SCRIPT to OUTPUT with the WebAssembly module MODULE in place of
# @PAGE_MODULE_HEX@ and the worker's source WORKER in place of
# @WORKER_SOURCE_HEX@, each as hexadecimal digits, after the page's other
# parts PARTS (a list of files), which it uses.
file(READ ${MODULE} PAGE_MODULE_HEX HEX)
file(READ ${WORKER} WORKER_SOURCE_HEX HEX)
file(READ ${SCRIPT} script)
string(CONFIGURE "${script}" script @ONLY)
set(parts "")
foreach(part IN LISTS PARTS)
    file(READ ${part} text)
    string(APPEND parts "${text}\n")
endforeach()
file(WRITE ${OUTPUT} "${parts}${script}")
