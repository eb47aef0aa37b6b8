# Read by make after the package's Makevars when R compiles the project's
# packages (scripts/install-package names it in R_MAKEVARS_USER): the compiler
# records each object's headers next to it (.d), and make rebuilds an object
# when any of them changed, so no object outlives a structure it was compiled
# against. The user's own R build settings (ccache, say) still apply.
ifneq ($(NIMBRA_USER_MAKEVARS),)
include $(NIMBRA_USER_MAKEVARS)
endif
CPPFLAGS += -MMD -MP
-include $(OBJECTS:.o=.d)
