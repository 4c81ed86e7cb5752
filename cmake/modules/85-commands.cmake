# A scene as one job: its shots, their names, the manifest and the scene's figures.
lumivane_module(batch DEPS lv_engine lv_frames lv_colorspace lv_imageio lv_stats)
# The command layer: the handlers that turn parsed arguments into the options of the domain
# modules and print their results. Only the command line (lv_cli) links it; no domain module
# includes cli.hpp.
lumivane_module(commands SOURCES src/lumivane/batch_command.cpp DEPS lv_batch lv_scene_report lv_reference_file
    lv_config lv_cube lv_imageio lv_dji lv_preview lv_engine lv_ai_clients lv_review
    lv_cli_registry lv_cli_adapters)
