#include "calm_nest/factory.h"
#include "db_connection_factory.h"

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::data_store::DbConnectionFactory();
}
