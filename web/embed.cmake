# Writes the page, OUTPUT, from the template TEMPLATE: the script files
# SCRIPTS, in order, as one inline module script, with the WebAssembly
# module MODULE in place of @PAGE_MODULE_HEX@ and the worker's source files
# WORKER_SCRIPTS, in order, in place of @WORKER_SOURCE_HEX@, each as
# hexadecimal digits; the style files STYLES as one inline style sheet; and
# the SHA-256 of each in the policy, which lets no other script or style
# run. The lists are CMake lists of paths.

# The base64 of the bytes whose hexadecimal digits are `hex`.
function(hex_to_base64 hex out)
    set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    string(LENGTH "${hex}" length)
    set(result "")
    set(at 0)
    while(at LESS length)
        math(EXPR left "${length} - ${at}")
        set(digits 6)
        if(left LESS 6)
            set(digits ${left})
        endif()
        string(SUBSTRING "${hex}" ${at} ${digits} group)
        string(APPEND group "000000")
        string(SUBSTRING "${group}" 0 6 group)
        math(EXPR value "0x${group}")
        # Three bytes give four characters, two give three, one gives two.
        math(EXPR characters "${digits} * 2 / 3 + 1")
        foreach(shift 18 12 6 0)
            if(characters GREATER 0)
                math(EXPR index "(${value} >> ${shift}) & 63")
                string(SUBSTRING "${alphabet}" ${index} 1 character)
                string(APPEND result "${character}")
            else()
                string(APPEND result "=")
            endif()
            math(EXPR characters "${characters} - 1")
        endforeach()
        math(EXPR at "${at} + 6")
    endwhile()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(read_all files out)
    set(text "")
    foreach(file IN LISTS files)
        file(READ "${file}" part)
        string(APPEND text "${part}")
    endforeach()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(policy_hash text out)
    string(SHA256 digest "${text}")
    hex_to_base64("${digest}" base64)
    set(${out} "'sha256-${base64}'" PARENT_SCOPE)
endfunction()

file(READ "${MODULE}" module_hex HEX)
read_all("${WORKER_SCRIPTS}" worker_source)
string(HEX "${worker_source}" worker_hex)
read_all("${SCRIPTS}" script)
string(REPLACE "@PAGE_MODULE_HEX@" "${module_hex}" script "${script}")
string(REPLACE "@WORKER_SOURCE_HEX@" "${worker_hex}" script "${script}")
read_all("${STYLES}" style)
# Inline, these would end the element early.
string(TOLOWER "${script}${style}" lower)
if(lower MATCHES "</script|</style|<!--")
    message(FATAL_ERROR "The page's script or style holds </script, </style or <!--, which cannot be inlined")
endif()

policy_hash("${script}" script_hash)
policy_hash("${style}" style_hash)
file(READ "${TEMPLATE}" page)
string(REPLACE "@PAGE_SCRIPT_HASH@" "${script_hash}" page "${page}")
string(REPLACE "@PAGE_STYLE_HASH@" "${style_hash}" page "${page}")
string(REPLACE "@PAGE_STYLE@" "${style}" page "${page}")
string(REPLACE "@PAGE_SCRIPT@" "${script}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
