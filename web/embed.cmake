# Writes SCRIPT to OUTPUT with the WebAssembly module MODULE in place of
# @PAGE_MODULE_HEX@ and the worker's source WORKER in place of
# @WORKER_SOURCE_HEX@, each as hexadecimal digits.
file(READ ${MODULE} PAGE_MODULE_HEX HEX)
file(READ ${WORKER} WORKER_SOURCE_HEX HEX)
configure_file(${SCRIPT} ${OUTPUT} @ONLY)
