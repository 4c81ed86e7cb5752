# The command layer: the handlers that turn parsed arguments into the options of the domain
# modules and print their results. Only the command line (lv_cli) links it; no domain module
# includes cli.hpp.
lumivane_module(commands DEPS lv_config lv_cube lv_imageio lv_dji lv_preview lv_engine lv_reference_file lv_ai_clients lv_review
    lv_cli_registry lv_cli_adapters)
