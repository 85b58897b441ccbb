#include "calm_nest/factory.h"
#include "db_connection_factory.h"

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  static calm_nest::data_store::DbConnectionFactory factory;
  return &factory;
}
