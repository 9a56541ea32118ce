# Run by CPack on the staged install tree before packing: no file or folder
# is newer than SOURCE_DATE_EPOCH (the last commit's time), so that the
# package's bytes do not depend on when the build or the packing ran.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
find_program(touch touch REQUIRED)
find_program(find find REQUIRED)
# CPACK_TEMPORARY_DIRECTORY is the staging folder of this packing; with
# components each has its own folder below it.
execute_process(
  COMMAND ${find} ${CPACK_TEMPORARY_DIRECTORY} -newermt @$ENV{SOURCE_DATE_EPOCH}
          -exec ${touch} --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} {} +
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not set the staged files' times")
endif()
