# Writes SCRIPT to OUTPUT with the WebAssembly module MODULE in place of
# @PAGE_MODULE_HEX@, as hexadecimal digits.
file(READ ${MODULE} PAGE_MODULE_HEX HEX)
configure_file(${SCRIPT} ${OUTPUT} @ONLY)
