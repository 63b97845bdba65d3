float4x4 wvp : WORLDVIEWPROJECTION : register(c4);
bool on : register(b0);
/* a comment
   over lines */
technique T { pass P { PixelShader = asm { ps_3_0
 mov oC0, c4
 }; } }
